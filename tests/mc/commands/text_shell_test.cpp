// The actuator's text shell on a simulated 140 mm actuator: AsciiProtocol
// packets [21, text] go into the command handler's process_packet with a
// recording sender, and the replies are compared line by line, packet by
// packet, with the texts of the device; arguments a device cannot act on are
// refused and change nothing.
#include "comm/records/vorn_mc_conf.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/mc/mcu_identity.hpp"
#include "tests/mc/support/firmware_harness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::ControlMode;
using vorn::FaultType;
using vorn::vorn_mc_conf_t;
using vorn::vorn_mc_t;
using vorn::testing::FirmwareHarness;
using vorn::testing::PacketRecorder;
using lines_t = std::vector<std::string>;

// Drives the shell in process and checks both what it answers and what it leaves behind on the
// device. A command text becomes a packet, packets() runs it on the device with a local recorder
// as the reply sender, and lines() turns the recorded packets back into strings for comparison.
// Commands of one test share one device, so a setting made by one is seen by those after it.
// Values that move with simulated time are read in the same device call as the command. The last
// test works without the fixture, because it has to damage the stored configuration between two
// starts.
constexpr std::byte ascii{21};

// Copies by the length of the view, so a zero byte within the text or at its end goes into the
// packet, and no terminator is added. "echo" becomes five bytes: 21 and the four letters.
std::vector<std::byte> text_packet(std::string_view text) {
    std::vector<std::byte> packet{ascii};
    for (const char c : text)
        packet.push_back(static_cast<std::byte>(c));
    return packet;
}

// The packet must hold at least its id byte, since size() - 1 is unsigned and would wrap on an
// empty one. A packet with the id alone gives an empty string, which is how the blank lines at the
// end of some replies arrive.
std::string text_of(const std::vector<std::byte>& packet) {
    return std::string(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1);
}

// The format must hold exactly one floating-point conversion, because the value is passed on as a
// double. A result longer than 127 characters is cut.
std::string format(const char* f, double value) {
    char text[128];
    std::snprintf(text, sizeof text, f, value);
    return text;
}

// Compares raw bytes and not fields, so a change in any field shows without listing them. A NaN
// field with the same bits counts as equal here, which a comparison with == would deny.
bool same_image(const vorn_mc_conf_t& a, const vorn_mc_conf_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// GoogleTest builds a new fixture for each test, so every test boots its own device, while within
// a test modes, counters and settings carry over from one lines() call to the next.
class Shell : public ::testing::Test {
protected:
    void SetUp() override { device.boot(); }

    // Hands [21, text] to the handler with a fresh recording sender; `after`
    // runs on the device right after it, in the same instant.
    std::vector<std::vector<std::byte>> packets(std::string_view text,
                                                const std::function<void(vorn_mc_t&)>& after = {}) {
        PacketRecorder replies;
        device.on_device([&](vorn_mc_t& mc) {
            mc.commandsHandler().process_packet(text_packet(text), &replies);
            // An empty std::function converts to false, so callers that pass no callback skip this
            // step.
            if (after) after(mc);
            // Makes the harness's host the reply sender before the recorder goes out of scope at
            // the end of packets(). Something the device sends between two commands can then be
            // looked up in device.host.
            mc.set_reply_sender(device.host);
        });
        // An error raised on the device while the command ran comes out here, before its replies
        // are compared.
        device.rethrow_if_errored();
        return replies.packets;
    }
    // The text replies, which must be all there is.
    lines_t lines(std::string_view text, const std::function<void(vorn_mc_t&)>& after = {}) {
        lines_t out;
        for (const auto& packet : packets(text, after)) {
            // A packet with another id fails the test but is still collected, so it also shows up
            // in the compared lines. at() throws on an empty packet, which keeps text_of from
            // being called with one.
            EXPECT_EQ(packet.at(0), ascii) << text;
            out.push_back(text_of(packet));
        }
        return out;
    }
    // Copies the configuration out of the device, so the caller holds a snapshot that later
    // commands do not alter.
    vorn_mc_conf_t live() {
        vorn_mc_conf_t conf;
        device.on_device([&](vorn_mc_t& mc) { conf = mc.get_configuration(); });
        return conf;
    }

    FirmwareHarness device;
};

// One command text with the replies it must give, in order. An empty list means that the command
// must answer nothing at all.
struct exchange_t {
    std::string command;
    lines_t expected;
};

// Runs the rows from top to bottom, so a row may rely on what earlier rows have set. A mismatch
// names its command and does not stop the rows after it.
void expect_exchanges(const std::function<lines_t(const std::string&)>& run, const std::vector<exchange_t>& table) {
    for (const exchange_t& e : table)
        EXPECT_EQ(run(e.command), e.expected) << "command: " << e.command;
}

// One string for each reply packet, 49 in all, the number the client's test expects as well. The
// texts must match byte for byte, including "choe", which is also what echo answers without an
// argument. The list is not the full set of commands: limits, chrono and can_init, for example,
// are answered although help does not name them.
const lines_t help_lines = {
    "Valid commands are:",
    "help",
    "  Show this help",
    "echo",
    "  Print choe here to see if the reply works",
    "stop",
    "  Stop the motor",
    "isr_profile",
    "  Show timing for the interrupt-based control logic",
    "ram_profile",
    "  Show memory usage",
    "cpu_profile",
    "  Show threads usage",
    "fault",
    "  Prints the current fault code",
    "faults",
    "  Prints all stored fault codes and conditions when they arrived",
    "e_speed",
    "  Prints the current electrical speed",
    "tim",
    "  Prints pwm and sample timers settings",
    "vbus",
    "  Prints the bus voltage",
    "encoder_detect [current]",
    "  Run the motor at 1Hz on open loop and compute encoder settings",
    "measure_res [current]",
    "  Lock the motor with a current and calculate its resistance",
    "measure_ind [duty]",
    "  Send short voltage pulses, measure the current and calculate the motor inductance",
    "measure_res_ind",
    "  Measure the motor resistance and inductance with an incremental adaptive algorithm.",
    "measure_flux_linkage [duty]",
    "  Run the motor with FOC and measure the flux linkage.",
    "foc_state",
    "  Print some FOC state variables.",
    "hw_status",
    "  Print some hardware status information.",
    "openloop [current] [erpm]",
    "  Create an open loop rotating current vector.",
    "encoder_reinit",
    "  Reinitialize encoder",
    "encoder_status",
    "encoder_init_status",
    "encoder_error_status",
    "encoder_reset_errors",
    "encoder_accumulated_mode [0|1]",
    "ignore_enc_fault [0|1]",
    "encoder_nonius_check [0|1]",
    "encoder_relative_check [0|1]",
};

// The table is one session and its order matters. Two bare plot_hfi in a row answer -1 and then 0,
// and two bare can_autoretransmission_mode answer 0 and then 1, so asking already changes the
// state. A row added, removed or repeated there shifts the answers further down. The multi_turn
// and encoder_accumulated_mode rows read a setting, change it, read it again and put it back.
TEST_F(Shell, EachCommandAnswersWithItsExactLines) {
    const auto run = [this](const std::string& command) { return lines(command); };
    // The encoder checks share state. encoder_relative_check 1 makes encoder_nonius_check read
    // "All iC-MU error" again, and encoder_relative_check 0 brings ignore_enc_fault back to "NOT
    // raised". The texts with a zero byte are built with an explicit length, since a string made
    // from the literal alone would stop at that byte: "echo \0" counts 6. In the limits row 150 W
    // / 48 V is 3.125 A, printed as 3.12, and the refused measure_res 6.9 lies just above the 6.80
    // A phase limit printed there.
    expect_exchanges(
        run, {
                 {"  ", {"No command received\n"}},
                 // A zero byte that ends the text is not part of the last word,
                 // nor a word of its own: the host ends every command with one.
                 {std::string("\0", 1), {"No command received\n"}},
                 {std::string("   \0", 4), {"No command received\n"}},
                 {std::string("echo \0", 6), {"choe\n"}},
                 {std::string("echo hello\0", 11), {"hello"}},
                 {"echo", {"choe\n"}},
                 {"echo hello world", {"hello"}},
                 {"stop;fault", {"Motor stopped\n", "NoFault\n"}},
                 {"faults", {"No faults since startup\n"}},
                 // The bus window is derated to 150 W at 48 V.
                 {"limits",
                  {"motor temperature: 90.00 C\nboard temperature: 90.00 C\nmin/max phase current: -6.80/6.80 A\n"
                   "min/max bus current: -3.12/3.12 A\n"}},
                 {"ram_profile", {"core free memory : 0 bytes\nheap fragments   : 0\nheap free total  : 0 bytes\n"}},
                 {"multi_turn", {"multi_turn: 0\n"}},
                 {"multi_turn 1", {}},
                 {"multi_turn", {"multi_turn: 1\n"}},
                 {"multi_turn 0", {}},
                 {"plot_hfi", {"plot hfi -1"}},
                 {"plot_hfi", {"plot hfi 0"}},
                 {"plot_hfi 3", {"plot hfi 3"}},
                 {"plot_hfi 0", {"plot hfi 0"}},
                 {"beep 1000 100 2", {"invalid volume arg - must be in [0-1]\n"}},
                 {"bip", {}},
                 {"chrono", {"missing argument (seconds)\n"}},
                 {"chrono 1", {"internal time elapsed: 1.000s\n"}},
                 {"encoder_reset_errors", {"Encoder_errors reset"}},
                 {"encoder_accumulated_mode", {"Accumulated mode is cleared"}},
                 {"encoder_accumulated_mode 1", {}},
                 {"encoder_accumulated_mode", {"Accumulated mode is set"}},
                 {"encoder_accumulated_mode 0", {}},
                 {"ignore_enc_fault", {"ENCODER mc_fault is NOT raised upon encoder error."}},
                 {"ignore_enc_fault 0", {}},
                 {"ignore_enc_fault", {"ENCODER mc_fault is raised upon encoder error."}},
                 {"encoder_nonius_check", {"All iC-MU error raise an mc_fault"}},
                 {"encoder_nonius_check 1", {}},
                 {"encoder_nonius_check", {"NON_CTR error only raises an mc_fault"}},
                 {"encoder_relative_check 1", {}},
                 {"encoder_nonius_check", {"All iC-MU error raise an mc_fault"}},
                 {"encoder_relative_check", {"A[N|M]_[MIN|MAX] only raises an mc_fault"}},
                 {"encoder_relative_check 0", {"mc_fault no longer raised upon icmu errors"}},
                 {"ignore_enc_fault", {"ENCODER mc_fault is NOT raised upon encoder error."}},
                 {"encoder_init_status",
                  {"IcHaus initialization status:", "Encoder revision: ......................... OK",
                   "Bias current step: ........................ OK", "Rotative target type configured: .......... OK",
                   "Target poles number set: .................. OK", "Encder output as absolute position mode: .. OK",
                   "Automatic allowed: ........................ OK", "Errors accumulated status set: ............ OK",
                   "CRC calculated with calibration parameters: OK", "Absolute interface reset: ................. OK"}},
                 {"encoder_reinit", {}},
                 {"can_init", {"missing controller_id arg"}},
                 {"can_init 5", {"CAN periph initialized"}},
                 {"can_basic_frame", {}},
                 {"can_autoretransmission_mode", {"CAN periph initialized", "autoretransmission mode is : 0"}},
                 {"can_autoretransmission_mode", {"CAN periph initialized", "autoretransmission mode is : 1"}},
                 // The usage lines.
                 {"measure_res", {"This command requires one argument.\n"}},
                 {"measure_ind", {"This command requires one argument.\n"}},
                 {"measure_flux_linkage", {"This command requires one argument.\n"}},
                 {"measure_flux_linkage 0.3 1", {"This command requires one argument.\n"}},
                 {"measure_flux_linkage_openloop 1 0.3",
                  {"This command requires five arguments: curr, duty, erpm/s, R, L.\n"}},
                 {"openloop 1", {"This command requires two arguments.\n"}},
                 {"openloop_duty 0.1", {"This command requires two arguments.\n"}},
                 {"rotor_lock_openloop 1 90", {"This command requires two arguments.\n"}},
                 {"encoder_detect", {"This command requires one argument.\n"}},
                 // Arguments outside the range each command accepts.
                 {"measure_res 0", {"Invalid current argument\n"}},
                 {"measure_res 6.9", {"Invalid current argument\n"}},
                 {"measure_ind 0.95", {"Invalid argument(s).\n"}},
                 {"measure_flux_linkage 0", {"Invalid argument(s).\n"}},
                 {"measure_flux_linkage_openloop 1 0.02 1000 710 750", {"Invalid argument(s).\n"}},
                 {"encoder_detect 0", {"Invalid argument(s).\n"}},
                 // Words beginning with encoder_detect that name no detection run
                 // none.
                 {"encoder_detectx 1", {}},
                 {"nope", {"nope: invalid command.\nType help for a command list\n"}},
                 {"help", help_lines},
             });
    // Every text reply of the table went to the sender handed in with its packet, and none to the
    // harness's host.
    EXPECT_EQ(device.host.with_id(21).size(), 0u);
    device.on_device([](vorn_mc_t& mc) {
        // The id reads 1 once the whole table has run, can_init 5 and the later rows that report a
        // CAN initialization included.
        EXPECT_EQ(mc.canAdapter().get_node_id(), 1);
        // The usage and range refusals must not have started a control mode on their way out.
        EXPECT_EQ(mc.get_controller().get_control_mode(), ControlMode::None);
    });
}

// Each row is refused, so unlike the table before, no row prepares another. nan has rows of its
// own because it compares false with every bound: a check of the form x < low or x > high would
// let it pass. Several limits are tried one step outside: 16777217 for a bound of 16777216, 524289
// for 524288, 60000 ms for 59999 and 16 s for 15. The count 18446744073709551615 is the largest
// 64-bit value, which turns into -1 when taken as signed.
TEST_F(Shell, ArgumentsThatWouldHangOrCrashTheDeviceAreRefusedAndChangeNothing) {
    float sampling_hz = 0.0f;
    // Read from the device because the refusal text carries a limit computed from it.
    device.on_device([&](vorn_mc_t& mc) { sampling_hz = mc.get_sampling_frequency_now(); });
    // Taken before the first command, as the reference for the byte comparison after the table.
    const vorn_mc_conf_t before = live();
    // 30 times the sampling frequency, in rpm, is half an electrical turn per sample. At 30000 Hz
    // that is 900000 rpm or 15000 turns a second, so both 1e30 and -1e7 lie outside.
    const std::string speed = format("Invalid speed argument: |erpm| must be below %.0f\n", 30.0 * sampling_hz);
    const std::string invalid = "Invalid argument(s).\n";
    const std::string count = "Invalid count argument: must be in [0-16777216]\n";
    const std::string seconds = "Invalid argument (seconds): must be in [0-15]\n";
    const std::string turns = "Invalid argument (turns): must be in [0-2016.5]\n";
    const std::string node = "Invalid controller_id arg: must be in [0-255]\n";
    const auto run = [this](const std::string& command) { return lines(command); };
    expect_exchanges(run, {
                              {"openloop 1 1e30", {speed}},
                              {"openloop 1 -1e7", {speed}},
                              {"openloop inf 100", {invalid}},
                              {"openloop nan 100", {invalid}},
                              {"openloop 1 -inf", {invalid}},
                              {"openloop_duty 0.1 1e30", {speed}},
                              {"openloop_duty nan 10", {invalid}},
                              {"rotor_lock_openloop nan 0 0", {invalid}},
                              {"rotor_lock_openloop 1 inf 0", {invalid}},
                              {"chrono 1e30", {seconds}},
                              {"chrono -1", {seconds}},
                              {"chrono nan", {seconds}},
                              {"chrono inf", {seconds}},
                              {"chrono 16", {seconds}},
                              {"measure_res inf", {"Invalid current argument\n"}},
                              {"measure_res nan", {"Invalid current argument\n"}},
                              {"measure_res -1", {"Invalid current argument\n"}},
                              {"measure_res 1 -5", {count}},
                              {"measure_res 1 16777217", {count}},
                              {"measure_ind nan", {invalid}},
                              {"measure_ind 0.1 -1", {count}},
                              {"measure_flux_linkage inf", {invalid}},
                              {"measure_flux_linkage nan", {invalid}},
                              {"measure_flux_linkage -1", {invalid}},
                              {"measure_flux_linkage_openloop 1 0.3 inf 710 750", {invalid}},
                              {"measure_flux_linkage_openloop 1 0.3 1000 nan 750", {invalid}},
                              {"measure_flux_linkage_openloop 1 0.3 1000 710 -inf", {invalid}},
                              {"measure_flux_linkage_openloop 1e30 0.3 1000 710 750", {invalid}},
                              {"encoder_detect inf", {invalid}},
                              {"encoder_detect nan", {invalid}},
                              {"encoder_detect 1 -1", {"Invalid settle time argument: must be in [0-59999] ms\n"}},
                              {"encoder_detect 1 60000", {"Invalid settle time argument: must be in [0-59999] ms\n"}},
                              {"encoder_detect_ratio 1 100 -1", {count}},
                              {"track_hfi -1", {count}},
                              {"track_hfi 18446744073709551615 1", {count}},
                              {"adc_offsets -1", {"Invalid count argument: must be in [0-524288]\n"}},
                              {"adc_offsets 524289", {"Invalid count argument: must be in [0-524288]\n"}},
                              {"calibrate_icmu_encoder -1", {turns}},
                              {"calibrate_icmu_encoder nan manual", {turns}},
                              {"calibrate_icmu_encoder 1e30", {turns}},
                              {"calibrate_icmu_encoder inf manual", {turns}},
                              {"can_init 300", {node}},
                              {"can_init -1", {node}},
                              {"activate_motor_model 0 0", {invalid}},
                              {"activate_motor_model nan", {invalid}},
                              {"activate_motor_model 0 -1", {invalid}},
                              {"activate_motor_model 0 1e-4 inf", {invalid}},
                          });
    // Gives an effect that starts late, such as a fault, a control mode or a stream of samples,
    // time to appear before the state is checked.
    device.run(100ms);
    device.rethrow_if_errored();
    EXPECT_TRUE(same_image(live(), before));
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_EQ(mc.get_fault(), FaultType::NoFault);
        EXPECT_EQ(mc.get_controller().get_control_mode(), ControlMode::None);
        EXPECT_FALSE(mc.motor_model_connected);
        EXPECT_EQ(mc.canAdapter().get_node_id(), 1);
        EXPECT_FALSE(mc.volatile_changes);
    });
    // 248 is the id of the raw samples that calibrate_icmu_encoder streams in manual mode. lines()
    // would catch one sent during a command; this looks for those sent afterwards.
    EXPECT_TRUE(device.host.with_id(248).empty());
}

// Covers how times are split into units, and the order and length of the entries that faults
// prints from a ring that has already wrapped.
TEST_F(Shell, UptimeAndFaultTimesReadAsDaysHoursMinutesSecondsAndMilliseconds) {
    // Booting has already used some simulated time, so only the rest up to 2.5 s is run. The
    // uptime is then exactly 2 s and 500 ms.
    device.run(2500ms - device.simulated_time());
    EXPECT_EQ(lines("uptime"), lines_t{"0d 0h 0m 2s500"});

    // 30 faults: the ring holds the last 25, from the sixth on.
    device.on_device([](vorn_mc_t& mc) {
        // Odd rounds record BoardOverheat and even ones OverCurrent. The last three are therefore
        // BoardOverheat (27), OverCurrent (28) and BoardOverheat (29), and the final one is
        // rewritten as PowerStage below.
        for (int i = 0; i < 30; ++i)
            mc.set_fault_state(i % 2 ? FaultType::BoardOverheat : FaultType::OverCurrent);
        auto& history = mc.fault_history;
        // The counter keeps growing past the ring's size and stands one beyond the newest entry.
        // After 30 faults the newest slot is 29 % 25 = 4.
        const uint64_t newest = (mc.fault_history_counter - 1) % vorn_mc_t::fault_history_size;
        vorn::fault_context_t& last = history[newest];
        last.fault = FaultType::PowerStage;
        // 86400 + 3600 + 60 + 1.5 seconds: one of each unit and half a second, so a mix-up of
        // units would show.
        last.time = second_t(90061.5f);
        // The two driver words give this entry a line that the others lack, printed as four
        // hexadecimal digits each.
        last.drv8353_fault1 = 0x12;
        last.drv8353_fault2 = 0xA00;
        // Adding 24 or 23 modulo 25 goes back one or two slots without an index below zero: from
        // slot 4, 28 % 25 = 3 and 27 % 25 = 2. The time here is 1 h, 2 min and 5.25 s.
        history[(newest + 24) % 25].time = second_t(3725.25f);
        history[(newest + 23) % 25].time = second_t(59.999f);
    });
    const lines_t three = lines("faults 3");
    ASSERT_EQ(three.size(), 1u + 10u + 10u + 11u);
    EXPECT_EQ(three[0], "Faults since startup:\n");
    EXPECT_EQ(three[1], "0d 0h 0m59s999");
    EXPECT_EQ(three[2], "Fault            : BoardOverheat");
    EXPECT_EQ(three[11], "0d 1h 2m 5s250");
    EXPECT_EQ(three[12], "Fault            : OverCurrent");
    EXPECT_EQ(three[21], "1d 1h 1m 1s500");
    EXPECT_EQ(three[22], "Fault            : PowerStage");
    EXPECT_EQ(three[30], "DRV faults 1: 0x0012 2: 0x0A00");
    EXPECT_EQ(three[31], "");
    // The rest of an entry, as the device recorded it.
    EXPECT_EQ(three[13], "Motor Current    : 0.0 A");
    EXPECT_EQ(three[14], "Motor Curr filt. : 0.0 A");
    // Only the start is compared here and for the board temperature, which leaves the further
    // digits of the simulated readings open.
    EXPECT_TRUE(three[15].starts_with("Bus Voltage      : 48.0")) << three[15];
    EXPECT_EQ(three[16], "Dutycycle        : 0.000 %");
    EXPECT_EQ(three[17], "e_speed          : 0.0 erpm");
    EXPECT_EQ(three[18], "Cycles running   : 0");
    EXPECT_TRUE(three[19].starts_with("Board temp       : 2")) << three[19];
    EXPECT_EQ(three[20], "");
    // Without a count: all 25, 10 lines each, one with the driver's word.
    EXPECT_EQ(lines("faults").size(), 1u + 25u * 10u + 1u);
    // A count that is no number shows them all as well.
    EXPECT_EQ(lines("faults all").size(), 1u + 25u * 10u + 1u);
}

// Live readings drift with simulated time, so a fixed text or a value read later could differ from
// the reply. The expected lines are built on the device right after the command, from the device's
// own getters, and compared once lines() has returned.
TEST_F(Shell, ReadingsFollowTheDevice) {
    lines_t expected;
    const auto run = [&](const std::string& command, const std::function<void(vorn_mc_t&)>& expect) {
        const lines_t got = lines(command, [&](vorn_mc_t& mc) {
            // Starts each command from an empty list, so a callback that fills in nothing cannot
            // pass with the lines of the command before.
            expected.clear();
            expect(mc);
        });
        EXPECT_EQ(got, expected) << command;
    };
    run("vbus", [&](vorn_mc_t& mc) { expected = {format("Input voltage: %.2fV\n", mc.read_input_voltage())}; });
    // Two commands in one text: the line from stop comes first, then the three temperatures in the
    // order MCU, motor, board.
    run("stop;temp", [&](vorn_mc_t& mc) {
        expected = {"Motor stopped\n", format("MCU temperature  : %.2f C", mc.temp_mcu_filtered()),
                    format("Motor temperature: %.2f C", mc.temp_motor_filtered()),
                    format("Board temperature: %.2f C", mc.temp_fet_filtered())};
    });
    run("e_speed", [&](vorn_mc_t& mc) { expected = {format("Electrical speed: %.2f rpm\n", mc.get_e_speed())}; });
    run("adc_offsets", [&](vorn_mc_t& mc) {
        const auto& i = mc.adcAdapter().current_offsets;
        char text[64];
        std::snprintf(text, sizeof text, "current offsets: %d %d %d\n", i.offset_u, i.offset_v, i.offset_w);
        expected = {text, "voltage offsets: 0 0 0\n"};
    });
    run("hw_status", [&](vorn_mc_t&) {
        // Twelve bytes, printed as two hexadecimal digits each in memory order. Asking for them
        // here keeps the test independent of the id the simulated MCU has.
        const uint8_t* id = hw::getSTM32_UUID();
        char uuid[64];
        std::snprintf(uuid, sizeof uuid, "UUID: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", id[0],
                      id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11]);
        expected = {"Hardware: vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1", "Compiler: GCC10.2.1", uuid, " "};
    });
    run("encoder_status", [&](vorn_mc_t& mc) {
        expected = {format("latest acquisition took: %.2f us", mc.encoder().get_acquisition_time()),
                    "SPI error counter: 0", "Effective offset: 0.00 deg"};
    });

    run("encoder_error_status", [&](vorn_mc_t& mc) {
        // The error word's bits in the order the chip's manual lists them.
        static const std::vector<std::pair<int, std::string>> bits = {
            {7, "CRC_ERROR: Invalid check sum internal RAM"},
            {6, "EPR_ERROR: No EEPROM detected"},
            {5, "MT_ERROR: Multiturn communication error"},
            {4, "MT_CTR: Multiturn consistency error"},
            {3, "NON_CTR: Period consistency error"},
            {2, "FRQ_ABZ: Excessive signal frequency for ABZ-converter"},
            {1, "FRQ_CNV: Excessive signal frequency for internal 12 bit converter"},
            {0, "CMD_EXE: Command execution in progress"},
            {12, "STUP: Error occur during iC-MU start up"},
            {11, "AN_MAX: Nonius signal error (clipping)"},
            {10, "AN_MIN: Nonius signal error (poor level)"},
            {9, "AM_MAX: Master signal error (clipping)"},
            {8, "AM_MIN: Master signal error (poor level)"},
        };
        // The reply follows the order of the table and not that of the bit numbers: a word of
        // 0x0081 gives CRC_ERROR for bit 7 and then CMD_EXE for bit 0. A word of zero gives the
        // heading and "No icmu error".
        const uint16_t word = mc.encoder().get_icmu_errors();
        expected = {"iC-MU status:"};
        if (word == 0) expected.push_back("No icmu error");
        for (const auto& [bit, text] : bits)
            if ((word >> bit) & 1) expected.push_back(text);
    });

    const lines_t adc = lines("adc");
    // Must be an assertion, since the lines are indexed directly below.
    ASSERT_EQ(adc.size(), 3u);
    EXPECT_TRUE(adc[0].starts_with("Input voltage: 48.0")) << adc[0];
    EXPECT_EQ(adc[1], "vrefint      : 3.3000");
    EXPECT_TRUE(adc[2].starts_with("vrefext      : ") && adc[2].ends_with("\n")) << adc[2];

    const lines_t comm = lines("comm");
    // Only the last three lines are compared and any before them are left open. The size check
    // keeps end() - 3 inside the vector.
    ASSERT_GE(comm.size(), 3u);
    EXPECT_EQ(lines_t(comm.end() - 3, comm.end()), (lines_t{"CAN rx_frame_drop_count: 0", "CAN rx_invalid_crc_count: 0",
                                                            "CAN rx_multi_frame_drop_count: 0"}));

    float adc_us = -1, tim_us = -1, isr_us = -1;
    const lines_t isr = lines("isr_profile");
    ASSERT_EQ(isr.size(), 1u);
    // sscanf returns the number of values it converted, so 3 means that every label up to the last
    // number matched. The durations themselves are not compared, and the text behind the last
    // number does not count towards the result.
    EXPECT_EQ(std::sscanf(isr[0].c_str(),
                          "ADC sampling duration     : %f us\nPWM update duration       : %f us\nControl ISR total "
                          "duration: %f us\n",
                          &adc_us, &tim_us, &isr_us),
              3)
        << isr[0];

    const lines_t cpu = lines("cpu_profile");
    ASSERT_GE(cpu.size(), 4u);
    EXPECT_EQ(cpu[0], " address    stack prio refs     state               name     time");
    EXPECT_EQ(cpu[1], std::string(65, '-'));
    EXPECT_EQ(cpu.back(), "");
    bool foc_listed = false;
    // Rows 0 and 1 are the header and the rule, and the last is blank, so the threads lie between.
    // Writing k + 1 < size() avoids a subtraction on an unsigned size.
    for (size_t k = 2; k + 1 < cpu.size(); ++k) {
        EXPECT_NE(cpu[k].find("        0  "), std::string::npos) << cpu[k];
        EXPECT_NE(cpu[k].find("   WTSTART "), std::string::npos) << cpu[k];
        // 4294967295 is 2^32 - 1, which is how a 32-bit count that dropped one below zero would
        // print.
        EXPECT_EQ(cpu[k].find("4294967295"), std::string::npos) << "a wrapped reference count: " << cpu[k];
        // Looks through all rows, so the place of the thread in the list does not matter.
        foc_listed = foc_listed || cpu[k].find("       control::foc        0 (") != std::string::npos;
    }
    EXPECT_TRUE(foc_listed);

    const lines_t tim = lines("tim");
    // The division gives 9166.67 and the top is the whole part, 9166. That many counts at 275 MHz
    // last 33.33 us, which makes 30.002 kHz and not an even 30.
    ASSERT_EQ(tim.size(), 16u);
    // 275 MHz / 30 kHz: a top of 9166 counts.
    EXPECT_EQ(tim[0], "Top          :  9166 - 33.33 us - 30.002 kHz");

    const lines_t state = lines("control_state");
    ASSERT_EQ(state.size(), 21u);
    // The state values depend on the moment, so only labels, the line count and the closing lines
    // are fixed.
    EXPECT_TRUE(state[0].starts_with("mod d:        "));
    EXPECT_TRUE(state[19].starts_with("vq_int:       ") && state[19].ends_with("\n"));
    EXPECT_EQ(state[20], " ");
}

// Each routine runs to its end inside process_packet, as its result is already among the replies
// recorded during that call. The results are held against one simulated motor: about 0.71 ohm, 750
// uH with 150 uH between the axes, 8.2043 mWb and a ratio of 7.
TEST_F(Shell, MeasurementsAndCalibrationsAnswerWithTheirResults) {
    // Resistance: the routine's own report.
    lines_t res = lines("measure_res 1 100");
    // The result is the last of 25 lines, and the 24 before it are counted but not compared.
    ASSERT_EQ(res.size(), 25u);
    float r = 0.0f;
    EXPECT_EQ(std::sscanf(res.back().c_str(), "Measured R: %f Ohm (I=1.000 A, 100 samples)\n", &r), 1) << res.back();
    EXPECT_NEAR(r, 0.71f, 0.015f);

    const lines_t ind = lines("measure_ind 0.1 20");
    ASSERT_EQ(ind.size(), 1u);
    float l = 0.0f, diff = 0.0f, ripple = 0.0f;
    EXPECT_EQ(std::sscanf(ind[0].c_str(), "Inductance: %f uH, lq_ld_diff: %f uH (%f A)\n", &l, &diff, &ripple), 3)
        << ind[0];
    EXPECT_NEAR(l, 750.0f, 40.0f);
    // The difference of the two inductances has a much wider margin, about 23 % against 5 % for
    // the inductance itself.
    EXPECT_NEAR(diff, 150.0f, 35.0f);

    const lines_t flux = lines("measure_flux_linkage 0.3");
    ASSERT_EQ(flux.size(), 1u);
    float mwb = 0.0f;
    EXPECT_EQ(std::sscanf(flux[0].c_str(), "Flux linkage: %f mWb\n", &mwb), 1) << flux[0];
    // 0.41 is 5 % of the expected flux linkage.
    EXPECT_NEAR(mwb, 8.2043f, 0.41f);

    // The ratio alone: no offset was measured.
    const lines_t ratio = lines("encoder_detect_ratio 1");
    // The four result lines come last, behind any progress lines, so they are addressed from the
    // end and at least four must exist.
    ASSERT_GE(ratio.size(), 4u);
    EXPECT_EQ(lines_t(ratio.end() - 4, ratio.end()),
              (lines_t{"Ratio     : 7.00", "Offset    : nan", "Offset rev: nan", "Offset mid: nan\n"}));

    // Ratio and offset; the reverse offset stays unmeasured.
    const lines_t both = lines("encoder_detect 1 20 3");
    ASSERT_GE(both.size(), 4u);
    EXPECT_EQ(*(both.end() - 4), "Ratio     : 7.00");
    float offset = -1.0f;
    EXPECT_EQ(std::sscanf((both.end() - 3)->c_str(), "Offset    : %f", &offset), 1);
    // Distance from zero on the circle, so an offset on either side of it passes: 359 gives
    // min(359, 1) = 1, and 1 gives min(1, 359) = 1.
    EXPECT_LT(std::fmin(offset, 360.0f - offset), 2.0f) << offset;
    EXPECT_EQ(*(both.end() - 1), "Offset mid: nan\n");

    // The offset alone turns one encoder turn of the configured ratio 7.
    const lines_t alone = lines("encoder_detect_offset 1 20");
    // Counts the progress lines of the sweep. One encoder turn is seven electrical turns at this
    // ratio, so 42 lines come to six for each.
    size_t steps = 0;
    for (const std::string& line : alone)
        steps += line.starts_with("Ovr: ") ? 1 : 0;
    EXPECT_EQ(steps, 42u);
    EXPECT_EQ(*(alone.end() - 4), "Ratio     : 7.00");

    // The set variant keeps the offset in the live configuration, not stored.
    const lines_t set = lines("encoder_detect_set 1 20 3");
    float kept = -1.0f;
    ASSERT_GE(set.size(), 3u);
    EXPECT_EQ(std::sscanf((set.end() - 3)->c_str(), "Offset    : %f", &kept), 1);
    // The margin is half of the second decimal, as far as a reply rounded to two decimals can lie
    // from the stored value.
    EXPECT_NEAR(live().encoder_e_offset.value(), kept, 0.005f);

    const lines_t res_ind = lines("measure_res_ind");
    ASSERT_GE(res_ind.size(), 2u);
    float r2 = 0.0f, l2 = 0.0f, d2 = 0.0f;
    // Resistance and inductance are the last two lines, and they are held to the same margins as
    // in measure_res and measure_ind. The axis difference is parsed but not bounded.
    EXPECT_EQ(std::sscanf((res_ind.end() - 2)->c_str(), "Resistance: %f ohm", &r2), 1);
    EXPECT_EQ(std::sscanf(res_ind.back().c_str(), "Inductance: %f uH (Lq-Ld: %f uH)\n", &l2, &d2), 2);
    EXPECT_NEAR(r2, 0.71f, 0.015f);
    EXPECT_NEAR(l2, 750.0f, 40.0f);
}

// Uses packets() and not lines(), because the samples arrive under another id than the texts.
// Sorting them by id keeps the order within each kind.
TEST_F(Shell, TheManualIcmuRecordingStreamsTheRawTracks) {
    const auto packets_of = packets("calibrate_icmu_encoder 0.5 manual");
    lines_t text;
    std::vector<std::vector<std::byte>> raw;
    for (const auto& p : packets_of) {
        if (p[0] == ascii) {
            text.push_back(text_of(p));
        } else {
            raw.push_back(p);
        }
    }
    EXPECT_EQ(text, (lines_t{"Entering in manual calibration mode", "Raw data record will start in 3 seconds...",
                             "2 seconds...", "1 seconds...", "Starting sampling", "End of sampling"}));
    // 0.5 x 64 x 130 samples, one raw pair each; the simulated chip starts
    // its tracks at (12515, 13882), the second track first on the wire.
    ASSERT_EQ(raw.size(), 4160u);
    uint16_t first = 0, second = 0;
    // The pair follows the id byte as two 16-bit values, at bytes 1 and 3. These are odd offsets,
    // so they are copied out with memcpy and not read through a uint16_t pointer.
    std::memcpy(&first, raw[0].data() + 1, 2);
    std::memcpy(&second, raw[0].data() + 3, 2);
    EXPECT_EQ(raw[0][0], std::byte{248});
    EXPECT_EQ(first, 13882);
    EXPECT_EQ(second, 12515);
    device.on_device([](vorn_mc_t& mc) {
        // The recording must hand the encoder back: normal mode again and the reader running once
        // the command has ended.
        EXPECT_EQ(mc.encoder().get_icmu_mode(), vorn::EncoderAdapter::icmu_normal);
        EXPECT_TRUE(vorn::EncoderAdapter::is_reader_running());
    });
}

// The state is checked in the callback, right after the command, so no simulated time can move the
// set values first. stop comes between the modes, so each starts from a stopped motor.
TEST_F(Shell, OpenLoopAndThePlantCopyAreDrivenFromTheShell) {
    EXPECT_TRUE(lines("openloop 1 100", [](vorn_mc_t& mc) {
                    EXPECT_EQ(mc.get_controller().get_control_mode(), ControlMode::Openloop);
                    // The argument is in rpm and the stored speed in rad/s: 100 x pi / 30 is about
                    // 10.47.
                    EXPECT_NEAR(mc.get_controller().openloop_e_speed, 100.0f * 3.14159265f / 30.0f, 1e-3f);
                }).empty());
    EXPECT_EQ(lines("stop"), lines_t{"Motor stopped\n"});
    EXPECT_TRUE(lines("rotor_lock_openloop 2 450 0", [](vorn_mc_t& mc) {
                    EXPECT_EQ(mc.get_controller().get_control_mode(), ControlMode::OpenloopAngle);
                    // 450 degrees is one full turn and 90 degrees, so the stored angle is wrapped
                    // to pi / 2.
                    EXPECT_NEAR(mc.get_controller().openloop_fixed_angle, 3.14159265f / 2.0f, 1e-5f);
                    EXPECT_FLOAT_EQ(mc.get_controller().id_setpoint, 2.0f);
                }).empty());
    EXPECT_EQ(lines("stop"), lines_t{"Motor stopped\n"});
    // The fourth argument is too many: it draws a notice, but the model is still connected with
    // the first three.
    EXPECT_EQ(lines("activate_motor_model 0.01 0.0001 24 9"),
              (lines_t{"expects at most 3 arguments", "virtual motor connected"}));
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_TRUE(mc.motor_model_connected);
        const vorn::env_state_t& env = mc.motor_model().env;
        EXPECT_FLOAT_EQ(env.external_load.value(), 0.01f);
        // 0.0001 is stored as 1000, a factor of 1e7, which is the step from kg m2 to g cm2.
        EXPECT_FLOAT_EQ(env.inertia.value(), 1000.0f);
        EXPECT_FLOAT_EQ(env.v_supply.value(), 24.0f);
    });
    EXPECT_EQ(lines("deactivate_motor_model"), lines_t{"virtual motor disconnected\n"});
    device.on_device([](vorn_mc_t& mc) { EXPECT_FALSE(mc.motor_model_connected); });
    // Runs on after the model has been disconnected, so an error left by the switch comes out
    // before the test ends.
    device.run(100ms);
    device.rethrow_if_errored();
}

// Boots twice around a damaged store, which the fixture's single boot does not offer. The changed
// byte is at 64 + 5 x 32 + 30 = 254, that is, 30 bytes into the fifth 32-byte chunk counted from
// zero behind the first 64 bytes.
TEST(WithoutController, TheMotorCommandsAreRefusedAndTheDeviceGoesOn) {
    FirmwareHarness device;
    device.boot();
    // The stored image loses chunk 5: the next start cannot read it and
    // leaves the controller unstarted.
    device.flash_sector(4)[64 + 5 * 32 + 30] = std::byte{0x77};
    // The damage takes effect only when the stored image is read again, hence the reboot and the
    // second boot.
    device.on_device([](vorn_mc_t& mc) { mc.reboot(); });
    device.boot();
    // Confirms the premise of the test: with a running controller the refusals below would not be
    // due.
    device.on_device([](vorn_mc_t& mc) { EXPECT_FALSE(mc.controller_ready); });
    // Several of these commands succeed with the same arguments in the tests above, such as
    // measure_res 1, measure_ind 0.1 and openloop 1 100. Here the refusal comes from the missing
    // controller and not from an argument check.
    for (const char* command : {"measure_res 1", "measure_ind 0.1", "measure_res_ind", "measure_flux_linkage 0.3",
                                "measure_flux_linkage_openloop 1 0.3 1000 710 750", "openloop 1 100",
                                "openloop_duty 0.1 100", "rotor_lock_openloop 1 0 0", "track_hfi", "multi_turn 1",
                                "encoder_detect 1", "calibrate_icmu_encoder", "activate_motor_model"}) {
        PacketRecorder replies;
        device.on_device([&](vorn_mc_t& mc) { mc.commandsHandler().process_packet(text_packet(command), &replies); });
        device.rethrow_if_errored();
        // back() on an empty vector is undefined, so a command without an answer ends the test
        // here and names itself. Only the last reply is compared, which leaves room for lines
        // before it.
        ASSERT_FALSE(replies.packets.empty()) << command;
        EXPECT_EQ(text_of(replies.packets.back()), "Motor control is not initialized\n") << command;
    }
    // A configuration change waits for the controller's start.
    device.on_device([](vorn_mc_t& mc) {
        // Changes one field of a copy, so the rest of the configuration is handed back as it was.
        vorn_mc_conf_t next = mc.get_configuration();
        next.phase_current_max = ampere_t(4.0f);
        mc.set_configuration(reflexio::reflexio_view<const vorn_mc_conf_t>(next));
        // The configuration itself shows the new limit at once, even though no controller is there
        // to take it up.
        EXPECT_FLOAT_EQ(mc.get_configuration().phase_current_max.value(), 4.0f);
    });
    // The device must keep running with that change in place and no controller, without raising an
    // error.
    device.run(100ms);
    device.rethrow_if_errored();
}

}  // namespace

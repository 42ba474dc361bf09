// The actuator's command handler on a simulated actuator: packets are handed
// to it with a recording sender, and every reply and effect of the packet
// tables is checked, with the refusals of malformed bodies and of
// configurations the firmware cannot run with.
#include "comm/records/mc_sample.hpp"
#include "mc/commands/configuration_checks.hpp"
#include "mc/storage/bootlink_device.hpp"
#include "mc/storage/conf_store.hpp"
#include "mc/vorn_mc.hpp"
#include "tests/mc/support/firmware_harness.hpp"
#include "tests/support/helpers.hpp"

#include "app_utils/fixed_size_string.hpp"
#include "app_utils/serial_buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

using namespace std::chrono_literals;
using vorn::FaultType;
using vorn::vorn_mc_conf_t;
using vorn::vorn_mc_t;
using vorn::testing::FirmwareHarness;
using vorn::testing::PacketRecorder;
using P = vorn::VornPacketID;
using bytes_t = std::vector<std::byte>;
using vorn::testing::bytes_of;
using mask_t = vorn_mc_conf_t::mask_t;
using app_utils::serial::make_buffer;

namespace {

// Comparisons with NaN are false, so a range test written as "refuse if below or above" lets it
// pass. The tests below send it wherever a packet carries a float that must be checked.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
// The status byte behind the id in a reply. Typed as std::byte, it takes exactly one byte both in
// make_buffer and in a braced bytes_t.
constexpr std::byte ok{0};
constexpr std::byte error{1};

// Joins a typed head from make_buffer to raw bytes, so that a body can have any length, even a
// wrong one. The left side is taken by value and grown, which leaves the caller's packet as it
// was.
bytes_t operator+(bytes_t a, const bytes_t& tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

// The characters follow the id without a closing zero, so comparing with such a packet pins the
// text to its last byte, line feeds included.
bytes_t text_packet(P id, std::string_view text) {
    bytes_t out{static_cast<std::byte>(id)};
    for (const char c : text)
        out.push_back(static_cast<std::byte>(c));
    return out;
}

// Starts at 1 to leave out the id. An empty packet gives an empty string, since the loop condition
// fails at once.
std::string text_of(const bytes_t& packet) {
    std::string text;
    for (size_t i = 1; i < packet.size(); ++i)
        text.push_back(static_cast<char>(packet[i]));
    return text;
}

// Copies with memcpy because a field may start at an odd or unaligned offset, such as the float at
// byte 2 of a zero reply, which needs a packet of at least 6 bytes. A shorter packet yields a zero
// value instead of a read past its end.
template <class T>
T value_at(const bytes_t& packet, size_t at) {
    T value{};
    if (packet.size() >= at + sizeof(T)) std::memcpy(&value, packet.data() + at, sizeof(T));
    return value;
}

// Turns a byte offset into the place of the member in the register, which is the index that the
// masks and the single-member packets use. If no member starts at the offset, the result is the
// member count, one past the last index.
size_t member_index(size_t offset) {
    const auto& members = vorn_mc_conf_t::s_member_var_register;
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i]->member_offset() == offset) return i;
    return members.size();
}
// Has to be a macro: offsetof takes the member's name as a token, which a function cannot receive.
#define MEMBER_INDEX(name) member_index(offsetof(vorn_mc_conf_t, name))

// Every member left out but these.
mask_t only(std::initializer_list<size_t> members) {
    // A set bit means left out. Starting from all ones and clearing the named bits gives, for
    // only({4}), a mask in which bit 4 alone is clear and member 4 alone travels.
    mask_t mask;
    mask.set();
    for (const size_t i : members)
        mask.reset(i);
    return mask;
}

// The view pairs the record with the mask, so the members whose bit is set stay out of the body.
// The values they have in conf therefore make no difference to the packet.
bytes_t masked_push(bool store, const vorn_mc_conf_t& conf, const mask_t& mask) {
    return make_buffer(P::SetVornConf, store, reflexio::reflexio_view<const vorn_mc_conf_t>(conf, mask));
}

// Compares the bytes in memory, which is stricter than comparing values: 0 and -0 differ, while a
// NaN equals a NaN of the same bits. An unwanted change in any member shows up without naming it.
bool same_image(const vorn_mc_conf_t& a, const vorn_mc_conf_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Tests reach the firmware through on_device() and compare copies afterwards. exchange() is the
// base of the reply helpers: binary_replies() drops the text lines from its result and reply_to()
// insists on a single packet. live() and stored() fetch the two copies of the configuration, in
// use and in flash, that most push tests compare.
class Handler : public ::testing::Test {
protected:
    // Runs ahead of each test body, so a test finds a booted device. Tests that make the device
    // reset call boot() again themselves.
    void SetUp() override { device.boot(); }

    // Hands one packet to the handler with a fresh recording sender and
    // returns what came back on it while the packet was handled.
    std::vector<bytes_t> exchange(const bytes_t& packet) {
        // The recorder dies when this call returns. The sender is therefore set back to the
        // device's host within the same on_device step, so that the firmware is not left sending
        // to a destroyed object. Replies that come later, such as samples, need device.host from
        // the start.
        PacketRecorder replies;
        device.on_device([&](vorn_mc_t& mc) {
            mc.commandsHandler().process_packet(packet, &replies);
            // Later packets of the firmware's own go to the device's host.
            mc.set_reply_sender(device.host);
        });
        return replies.packets;
    }
    // The replies that are not text lines.
    std::vector<bytes_t> binary_replies(const bytes_t& packet) {
        // Serves the refusals, where a text line with the reason may come ahead of the status
        // reply. Order among the remaining replies is kept.
        std::vector<bytes_t> out;
        for (bytes_t& reply : exchange(packet))
            if (reply[0] != static_cast<std::byte>(P::AsciiProtocol)) out.push_back(std::move(reply));
        return out;
    }
    // The one reply a request must have.
    bytes_t reply_to(const bytes_t& packet) {
        // Text lines count here too: a refusal that explains itself has two replies and fails the
        // expectation. Use binary_replies() or exchange() for those.
        const std::vector<bytes_t> replies = exchange(packet);
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function
        // must return one. After a wrong count the test goes on with the last reply, or with an
        // empty packet if there was none.
        EXPECT_EQ(replies.size(), 1u) << testing::PrintToString(packet);
        return replies.empty() ? bytes_t{} : replies.back();
    }
    // Returns a copy taken in one on_device step, so the caller can compare it while the device
    // runs on.
    vorn_mc_conf_t live() {
        vorn_mc_conf_t conf;
        device.on_device([&](vorn_mc_t& mc) { conf = mc.get_configuration(); });
        return conf;
    }
    // Reads through the store and not from the running firmware, which is how a test tells a
    // stored change from a volatile one. If the read fails, the expectation reports it and the
    // record that was declared here is returned.
    vorn_mc_conf_t stored() {
        vorn_mc_conf_t conf;
        device.on_device([&](vorn_mc_t&) { EXPECT_TRUE(conf_store::read_configuration(conf)); });
        return conf;
    }
    // Changes the running configuration directly, without a packet and so without the handler's
    // replies. It starts from the current record, so that members the callback does not touch keep
    // their values.
    void set_live(const std::function<void(vorn_mc_conf_t&)>& change) {
        device.on_device([&](vorn_mc_t& mc) {
            vorn_mc_conf_t next = mc.get_configuration();
            change(next);
            mc.set_configuration(reflexio::reflexio_view<const vorn_mc_conf_t>(next));
        });
    }
    // The EEPROM pages lose their headers: every store fails.
    void break_the_store() {
        // Overwrites the first 64 bytes of both sectors in the simulated flash. The configuration
        // in use is held elsewhere and stays readable through live(), which the bus scan test
        // needs after this call.
        for (const unsigned long sector : {4ul, 5ul}) {
            auto page = device.flash_sector(sector);
            std::fill(page.begin(), page.begin() + 64, std::byte{0x12});
        }
    }

    // Belongs to the fixture, of which the test framework builds a new one for each test, so a
    // count such as device.reboots starts over every time.
    FirmwareHarness device;
};

// --- setpoints --------------------------------------------------------------------------------

struct setpoint_case_t {
    // One packet with the complete list of replies it must draw. An empty list demands silence,
    // and a null check means that the controller is not looked at afterwards.
    bytes_t packet;
    std::vector<bytes_t> replies;
    std::function<void(const vorn::foc_controller_t&)> check;
};

TEST_F(Handler, SetpointsReachTheControllerAndAreAcknowledgedOnlyWhenAsked) {
    using ControlMode = vorn::ControlMode;
    // The cases run in order on one device and some rest on those before: the NaN current expects
    // ControlMode::None because a release came ahead of it. The byte after the value asks for an
    // acknowledgement when it is 1; with 2 or no byte an accepted setpoint is silent. A malformed
    // body is answered with an error although nobody asked.
    const std::vector<setpoint_case_t> cases = {
        {make_buffer(P::SetDutyCycle, 0.3f), {}, [](auto& c) { EXPECT_FLOAT_EQ(c.duty_target, 0.3f); }},
        {make_buffer(P::SetDutyCycle, 0.2f, uint8_t{1}),
         {bytes_of({231, 0})},
         [](auto& c) { EXPECT_FLOAT_EQ(c.duty_target, 0.2f); }},
        {make_buffer(P::SetSpeed, 120.0f, uint8_t{1}),
         {bytes_of({232, 0})},
         [](auto& c) { EXPECT_FLOAT_EQ(c.get_speed_target(), 120.0f); }},
        {make_buffer(P::SetLockBrake, 2.0f, uint8_t{1}),
         {bytes_of({234, 0})},
         [](auto& c) {
             // The brake current goes to the d axis, so the 2 A appear in id_setpoint and not in
             // iq_setpoint.
             EXPECT_EQ(c.get_control_mode(), ControlMode::LockBrake);
             EXPECT_FLOAT_EQ(c.id_setpoint, 2.0f);
         }},
        {make_buffer(P::SetCurrent, 1.5f, uint8_t{1}),
         {bytes_of({241, 0})},
         [](auto& c) {
             EXPECT_EQ(c.get_control_mode(), ControlMode::Current);
             EXPECT_FLOAT_EQ(c.iq_setpoint, 1.5f);
             // The lock brake case just before left 2 A on the d axis. Zero here proves that a
             // current setpoint clears it as well as setting the q current.
             EXPECT_FLOAT_EQ(c.id_setpoint, 0.0f);
         }},
        {make_buffer(P::SetMaxBrakeCurrent, 1.0f, uint8_t{1}),
         {bytes_of({250, 0})},
         [](auto& c) { EXPECT_EQ(c.get_control_mode(), ControlMode::ActiveBrake); }},
        {bytes_of({233}), {}, [](auto& c) { EXPECT_EQ(c.get_control_mode(), ControlMode::None); }},
        {make_buffer(P::SetCurrent, 1.0f, uint8_t{2}), {}, [](auto& c) { EXPECT_FLOAT_EQ(c.iq_setpoint, 1.0f); }},
        {bytes_of({233, 1}), {bytes_of({233, 0})}, [](auto& c) { EXPECT_EQ(c.get_control_mode(), ControlMode::None); }},
        {bytes_of({233, 2}), {}, nullptr},
        // A value that is not a number is not applied.
        {make_buffer(P::SetCurrent, nan_f, uint8_t{1}),
         {bytes_of({241, 1})},
         [](auto& c) { EXPECT_EQ(c.get_control_mode(), ControlMode::None); }},
        {make_buffer(P::SetSpeed, std::numeric_limits<float>::infinity()), {}, nullptr},
        // Malformed: the value cut short, the id alone.
        {bytes_of({241, 0, 0}), {bytes_of({241, 1})}, nullptr},
        {bytes_of({231}), {bytes_of({231, 1})}, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(c.packet), c.replies) << testing::PrintToString(c.packet);
        // Calling an empty std::function throws, hence the test for the cases that carry nullptr.
        if (c.check) device.on_device([&](vorn_mc_t& mc) { c.check(mc.get_controller()); });
    }
    device.on_device([](vorn_mc_t& mc) {
        // Counts the two bodies that were too short. The NaN and the infinity had the right
        // length, so they were turned down without counting as malformed.
        EXPECT_EQ(mc.commandsHandler().malformed_packet_count(), 2u);
        mc.release_motor();
    });
}

TEST_F(Handler, DuringAFaultCountdownGatedSetpointsAndReleaseGetNoReplyWhileTheBrakeGoesThrough) {
    // Starts the countdown that gates input. The setpoints below ask for an acknowledgement with
    // their last byte, so an empty result means that the packet was dropped, not that it was
    // accepted quietly.
    device.on_device([](vorn_mc_t& mc) { mc.fault_stop(FaultType::OverCurrent); });
    EXPECT_TRUE(exchange(make_buffer(P::SetDutyCycle, 0.3f, uint8_t{1})).empty());
    EXPECT_TRUE(exchange(make_buffer(P::SetCurrent, 1.0f, uint8_t{1})).empty());
    device.on_device([](vorn_mc_t& mc) {
        // Silence alone would not show that nothing happened, so the controller is checked for a
        // mode or duty that slipped through.
        EXPECT_EQ(mc.get_controller().get_control_mode(), vorn::ControlMode::None);
        EXPECT_FLOAT_EQ(mc.get_controller().duty_target, 0.0f);
    });
    EXPECT_EQ(exchange(make_buffer(P::SetMaxBrakeCurrent, 1.0f, uint8_t{1})), std::vector<bytes_t>{bytes_of({250, 0})});
    // The brake holds: a release is dropped like any other setpoint.
    EXPECT_TRUE(exchange(bytes_of({233, 1})).empty());
    device.on_device(
        [](vorn_mc_t& mc) { EXPECT_EQ(mc.get_controller().get_control_mode(), vorn::ControlMode::ActiveBrake); });
    device.run(600ms);  // the countdown of 500 ms is over
    // The same packet as at the start now goes through. Only the countdown had held it back, and
    // no release or clearing packet is needed in between.
    EXPECT_EQ(exchange(make_buffer(P::SetDutyCycle, 0.3f, uint8_t{1})), std::vector<bytes_t>{bytes_of({231, 0})});
    device.on_device([](vorn_mc_t& mc) { EXPECT_FLOAT_EQ(mc.get_controller().duty_target, 0.3f); });
    EXPECT_EQ(exchange(bytes_of({233, 1})), std::vector<bytes_t>{bytes_of({233, 0})});
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.get_controller().get_control_mode(), vorn::ControlMode::None); });
}

// A measurement holds the input lock for as long as it drives the motor.
TEST_F(Handler, UnderAMeasurementsInputLockAReleaseIsDroppedSilently) {
    // Puts the controller into Current mode first. A release that got past the lock would then
    // show as None; from an idle motor it would leave no trace.
    EXPECT_EQ(exchange(make_buffer(P::SetCurrent, 1.0f, uint8_t{1})), std::vector<bytes_t>{bytes_of({241, 0})});
    // Held by pointer because the lock has to outlive the on_device step that creates it and span
    // several packets.
    std::unique_ptr<vorn_mc_t::InputLock> measuring;
    device.on_device([&](vorn_mc_t& mc) { measuring = std::make_unique<vorn_mc_t::InputLock>(mc); });
    // The release without the extra byte is silent even when it works, so for that form the mode
    // check below is the real proof.
    for (const bytes_t& release : {bytes_of({233}), bytes_of({233, 1})}) {
        EXPECT_TRUE(exchange(release).empty()) << testing::PrintToString(release);
        device.on_device(
            [](vorn_mc_t& mc) { EXPECT_EQ(mc.get_controller().get_control_mode(), vorn::ControlMode::Current); });
    }
    // Ends the lock inside an on_device step, as it was begun, since its destructor acts on the
    // firmware. The release that follows is then obeyed and acknowledged.
    device.on_device([&](vorn_mc_t&) { measuring.reset(); });
    EXPECT_EQ(exchange(bytes_of({233, 1})), std::vector<bytes_t>{bytes_of({233, 0})});
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.get_controller().get_control_mode(), vorn::ControlMode::None); });
}

TEST_F(Handler, ATorqueBecomesTheQCurrentOfTheMotorsTorqueConstantAndTheGear) {
    // Output torque T = 1.5 p lambda iq |g|: a gear (either way round) multiplies
    // the motor's torque; the rotation conventions are those of a current.
    struct case_t {
        float gear_ratio;
        bool invert;
        float torque;
    };
    // Covers the plain case and each of the two ways to turn the direction round, by a negative
    // gear ratio and by the invert flag. The last case pairs the flag with a negative torque, so
    // the two signs cancel and the expected q current is positive.
    for (const case_t c : {case_t{1.0f, false, 0.5f}, case_t{-6.0f, false, 2.0f}, case_t{6.0f, true, -1.0f}}) {
        set_live([&](vorn_mc_conf_t& conf) {
            conf.gear_ratio = c.gear_ratio;
            conf.invert_direction = c.invert;
        });
        // Read back from the device, so the expected value uses the pole pairs and flux linkage
        // that the controller has too.
        const vorn_mc_conf_t conf = live();
        EXPECT_EQ(exchange(make_buffer(P::SetTorque, c.torque, uint8_t{1})), std::vector<bytes_t>{bytes_of({242, 0})});
        // The magnitude of the ratio counts here: with a gear of -6 each ampere gives six times
        // the output torque, so a given torque needs a sixth of the current. The direction is
        // handled by the sign below.
        const double torque_constant =
            1.5 * conf.pole_pairs * conf.motor_flux_linkage.value() * std::fabs(c.gear_ratio);  // N m per A
        // One reversal flips the sign and two would cancel, hence the inequality of the two
        // conditions. For -6 without invert, true differs from false and gives -1; for 6 with
        // invert, false differs from true and gives -1 as well.
        const double sign = (c.gear_ratio < 0) != c.invert ? -1.0 : 1.0;
        device.on_device([&](vorn_mc_t& mc) {
            EXPECT_EQ(mc.get_controller().get_control_mode(), vorn::ControlMode::Current);
            // The tolerance is relative to the expected current, because the expectation is worked
            // out in double while the setpoint has gone through float.
            EXPECT_NEAR(mc.get_controller().iq_setpoint, sign * c.torque / torque_constant,
                        1e-5 * std::fabs(c.torque / torque_constant));
            mc.release_motor();
        });
    }
}

TEST_F(Handler, APositionNeedsAnEncoderAndSaysSoWhenThereIsNone) {
    // Accepted with the sensor that the configuration has after boot, which gives the second half
    // of the test a known target of 90 to compare with.
    EXPECT_EQ(exchange(make_buffer(P::SetPosition, 90.0f, uint8_t{1})), std::vector<bytes_t>{bytes_of({240, 0})});
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_FLOAT_EQ(mc.get_controller().get_position_target(), 90.0f);
        mc.release_motor();
    });
    set_live([](vorn_mc_conf_t& conf) { conf.position_sensor = vorn::sensor_port_mode::Sensorless; });
    // The reason comes first as text and the status after it. The text is sent as its own packet,
    // so a host that reads only binary replies still gets its error.
    EXPECT_EQ(exchange(make_buffer(P::SetPosition, 45.0f, uint8_t{1})),
              (std::vector<bytes_t>{text_packet(P::AsciiProtocol, "cannot set position - encoder not configured"),
                                    bytes_of({240, 1})}));
    // Still the 90 of the first request: the refused 45 was not kept for a time when an encoder
    // might be configured.
    device.on_device([](vorn_mc_t& mc) { EXPECT_FLOAT_EQ(mc.get_controller().get_position_target(), 90.0f); });
}

TEST_F(Handler, APositionZeroIsAnsweredWithTheZeroNowInForce) {
    // The body is the store flag and an optional angle. The reply holds the status in byte 1 and
    // the zero as a float from byte 2.
    EXPECT_EQ(reply_to(make_buffer(P::SetPositionZero, false, 30.0f)), make_buffer(P::SetPositionZero, ok, 30.0f));
    float position = 0.0f;
    device.on_device([&](vorn_mc_t& mc) { position = mc.get_output_position(false); });
    // Without an angle the present position becomes the zero. It was read in a separate step just
    // before, so the comparison below leaves half a unit of room.
    const bytes_t here = reply_to(make_buffer(P::SetPositionZero, false));
    EXPECT_EQ(here[1], ok);
    EXPECT_NEAR(value_at<float>(here, 2), position, 0.5f);
    // Not a number: refused, the zero stays.
    EXPECT_EQ(reply_to(make_buffer(P::SetPositionZero, false, nan_f)),
              make_buffer(P::SetPositionZero, error, value_at<float>(here, 2)));
    // Without even the store flag the body is malformed, and this error carries no zero, unlike
    // the refusal of a NaN above.
    EXPECT_EQ(reply_to(bytes_of({251})), bytes_of({251, 1}));
    // Stored with the rest of the configuration.
    EXPECT_EQ(reply_to(make_buffer(P::SetPositionZero, true, 10.0f)), make_buffer(P::SetPositionZero, ok, 10.0f));
    EXPECT_FLOAT_EQ(stored().position_zero.value(), 10.0f);
}

// --- state ------------------------------------------------------------------------------------

TEST_F(Handler, TheStateFeedFollowsItsMaskAndRefusesARateItCannotKeep) {
    // The mask travels as three bytes, lowest first. The id alone is a request to read it, so this
    // reply has the mask where the others have a status.
    const uint64_t default_mask = vorn::default_state_upload_mask().to_ullong();
    EXPECT_EQ(reply_to(bytes_of({243})),
              bytes_of({243, static_cast<int>(default_mask & 0xFF), static_cast<int>((default_mask >> 8) & 0xFF),
                        static_cast<int>(default_mask >> 16)}));
    EXPECT_EQ(reply_to(make_buffer(P::ConfigureStateUpload, 50.0f)), bytes_of({243, 0}));
    // 50 Hz is a period of 20 ms; as 200 ticks that makes a tick 0.1 ms.
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.state_feed_period_ticks(), 200u); });
    // A negative rate keeps the rate; the mask bytes replace the mask.
    EXPECT_EQ(reply_to(make_buffer(P::ConfigureStateUpload, -1.0f) + bytes_of({0x05, 0x00, 0x20})), bytes_of({243, 0}));
    // Bit n of the mask is bit n % 8 of byte n / 8. The 0x05 holds bits 0 and 2, and the 0x20 in
    // the third byte is bit 5 of it, so 16 + 5 = 21.
    EXPECT_EQ(reply_to(bytes_of({243})), bytes_of({243, 0x05, 0x00, 0x20}));
    // Bits 0, 2 and 21 (4 bytes each) are left out of a state.
    const bytes_t state = reply_to(bytes_of({235}));
    // One byte for the id plus the full record, less three members of 4 bytes.
    EXPECT_EQ(state.size(), 1 + reflexio::binary_size<vorn::feed_state_t>() - 12);
    EXPECT_EQ(state[0], std::byte{235});
    // Faster than the feed keeps up: refused, nothing changes.
    EXPECT_EQ(reply_to(make_buffer(P::ConfigureStateUpload, 2000.0f) + bytes_of({0, 0, 0})), bytes_of({243, 1}));
    EXPECT_EQ(reply_to(bytes_of({243})), bytes_of({243, 0x05, 0x00, 0x20}));
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.state_feed_period_ticks(), 200u); });
    // 0 stops the feed; a frequency cut short is malformed.
    EXPECT_EQ(reply_to(make_buffer(P::ConfigureStateUpload, 0.0f)), bytes_of({243, 0}));
    // A stopped feed is marked by the special value no_period rather than by a period of 0 ticks.
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.state_feed_period_ticks(), HybridThread::no_period); });
    // Two bytes are half a float. This must not be mistaken for the id alone, which is a valid
    // request for the mask.
    EXPECT_EQ(reply_to(bytes_of({243, 0, 0})), bytes_of({243, 1}));
    // Every bit set: the id alone.
    EXPECT_EQ(reply_to(make_buffer(P::ConfigureStateUpload, -1.0f) + bytes_of({0xFF, 0xFF, 0x3F})), bytes_of({243, 0}));
    // With every member left out the state is still answered, so a host waiting for the reply does
    // not hang on an empty mask.
    EXPECT_EQ(reply_to(bytes_of({235})), bytes_of({235}));
}

TEST_F(Handler, AFeedRateThatIsNoNumberKeepsTheRateAndItsMaskBytesReplaceTheMask) {
    // A host that changes only the mask may send NaN as its rate.
    EXPECT_EQ(reply_to(make_buffer(P::ConfigureStateUpload, 50.0f)), bytes_of({243, 0}));
    const float inf = std::numeric_limits<float>::infinity();
    // Each rate comes with a different first mask byte, so the mask read back cannot be a leftover
    // of the pass before. The sign of a NaN makes no difference, and minus infinity counts as a
    // negative rate.
    const std::pair<float, int> cases[] = {{nan_f, 0x01}, {-nan_f, 0x02}, {-inf, 0x04}};
    for (const auto& [rate, first_mask_byte] : cases) {
        SCOPED_TRACE(rate);
        // The rate without mask bytes: acknowledged, although there is nothing in it to change.
        EXPECT_EQ(reply_to(make_buffer(P::ConfigureStateUpload, rate)), bytes_of({243, 0}));
        EXPECT_EQ(reply_to(make_buffer(P::ConfigureStateUpload, rate) + bytes_of({first_mask_byte, 0x00, 0x20})),
                  bytes_of({243, 0}));
        EXPECT_EQ(reply_to(bytes_of({243})), bytes_of({243, first_mask_byte, 0x00, 0x20}));
        // The 200 ticks come from the 50 Hz set before the loop; none of the three rates may move
        // them.
        device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.state_feed_period_ticks(), 200u); });
    }
    // Infinitely fast is beyond the cap: refused as a whole, as any rate above it.
    EXPECT_EQ(reply_to(make_buffer(P::ConfigureStateUpload, inf) + bytes_of({0xFF, 0xFF, 0x3F})), bytes_of({243, 1}));
    // 0x04 is the mask of the last pass. The 0xFF bytes sent along with the infinite rate were
    // dropped together with it.
    EXPECT_EQ(reply_to(bytes_of({243})), bytes_of({243, 0x04, 0x00, 0x20}));
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.state_feed_period_ticks(), 200u); });
}

TEST_F(Handler, ASamplingRequestStartsTheSamplerOnThePathItCameFrom) {
    // Four bytes of body are too few for a sampling spec. Unlike a malformed setpoint this one
    // draws no error reply, so the counter is the only sign that it was noticed.
    const bytes_t cut = bytes_of({19, 1, 10, 0, 0});
    EXPECT_TRUE(exchange(cut).empty());
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.commandsHandler().malformed_packet_count(), 1u); });
    vorn::mc_sample_spec_t spec;
    spec.mode = vorn::SamplingMode::Immediate;
    spec.num_samples = 10;
    spec.send_mode = vorn::SampleSendMode::ASAP;
    // Goes round exchange() on purpose. The samples are sent while the device runs on, when the
    // local recorder of exchange() would already be gone, so the host itself is passed as the
    // sender.
    device.on_device([&](vorn_mc_t& mc) {
        mc.commandsHandler().process_packet(make_buffer(P::CollectSamples, spec), &device.host);
    });
    device.run(50ms);
    const auto samples = device.host.with_id(19);
    // An ASSERT, as samples[0] is read next and must exist. The count also shows that the sampler
    // stopped at the number asked for.
    ASSERT_EQ(samples.size(), 10u);
    EXPECT_EQ(samples[0].size(), 1 + reflexio::binary_size<vorn::mc_sample_t>());
}

// --- faults -----------------------------------------------------------------------------------

TEST_F(Handler, TheFaultFeedAnswersItsActions) {
    // Byte 1 is the action. Actions 0 and 2 answer with a status when a 1 follows, and 3 and 4
    // answer with a fault code, here 0 as nothing has failed yet. Actions 5 and 7 draw no answer,
    // even with the 1, whereas a packet without an action is malformed and gets the error.
    const std::vector<std::pair<bytes_t, std::vector<bytes_t>>> cases = {
        {bytes_of({20, 0, 1}), {bytes_of({20, 0})}},
        {bytes_of({20, 2, 1}), {bytes_of({20, 0})}},
        {bytes_of({20, 1}), {}},
        {bytes_of({20, 3}), {bytes_of({20, 3, 0})}},
        {bytes_of({20, 4}), {bytes_of({20, 4, 0})}},
        {bytes_of({20, 7}), {}},
        {bytes_of({20, 5, 1}), {}},
        {bytes_of({20}), {bytes_of({20, 1})}},
    };
    for (const auto& [request, replies] : cases)
        EXPECT_EQ(exchange(request), replies) << testing::PrintToString(request);

    EXPECT_EQ(exchange(bytes_of({20, 0})), std::vector<bytes_t>{});
    // Action 0 switches the feed off and action 1 on again. Neither is answered without the extra
    // byte, so the flag in the firmware is read to see the effect.
    device.on_device([](vorn_mc_t& mc) { EXPECT_FALSE(mc.fault_feed_enabled); });
    EXPECT_EQ(exchange(bytes_of({20, 1})), std::vector<bytes_t>{});
    // 30 faults: the newest is slot 4 of the ring.
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_TRUE(mc.fault_feed_enabled);
        // The first 29 faults alternate between two types and the last one is of a third. Reading
        // any slot but the newest would therefore return a different code.
        for (int i = 0; i < 30; ++i)
            mc.set_fault_state(i == 29 ? FaultType::MotorOverheat
                                       : (i % 2 ? FaultType::BoardOverheat : FaultType::OverCurrent));
    });
    EXPECT_EQ(reply_to(bytes_of({20, 4})), bytes_of({20, 4, static_cast<int>(FaultType::MotorOverheat)}));
    EXPECT_EQ(reply_to(bytes_of({20, 3})), bytes_of({20, 3, static_cast<int>(FaultType::MotorOverheat)}));
}

// --- identity, text, others ----------------------------------------------------------------------

TEST_F(Handler, AnUnknownIdIsAnsweredWithItsName) {
    // Ids 248 and 75 have a name in the enumeration but no handling here, and the body sent with
    // 75 does not alter the answer. Id 6 has no enumerator, so a placeholder stands for the name.
    EXPECT_EQ(reply_to(bytes_of({248})), text_packet(P::AsciiProtocol, "unsupported packet ID: IcmuRawData"));
    EXPECT_EQ(reply_to(bytes_of({75, 1, 2})), text_packet(P::AsciiProtocol, "unsupported packet ID: PlotConfig"));
    EXPECT_EQ(reply_to(bytes_of({6})), text_packet(P::AsciiProtocol, "unsupported packet ID: <INVALID ENUM VALUE>"));
}

TEST_F(Handler, TheVersionTextCarriesLabelStampsNameAndUniqueId) {
    const std::string text = text_of(reply_to(bytes_of({230})));
    // Five bars make six fields. The first fields are pinned by the prefix below and the last two,
    // name and unique id, are cut out from the end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 5);
    EXPECT_TRUE(text.starts_with("vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1|GCC10.2.1-02|")) << text;
    const std::string uid = text.substr(text.rfind('|') + 1);
    ASSERT_EQ(uid.size(), 24u);
    EXPECT_EQ(uid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // Leaves the last two digits open; the others are fixed for the simulated chip.
    EXPECT_EQ(uid.substr(0, 22), "000000000000000000FEFF");
    // The 24 digits and their bar take up the last 25 characters, so the search for the bar ahead
    // of the name starts at size - 26, one before the last bar. In "a|name|" plus 24 digits the
    // size is 31, the last bar is at 6, the search from 5 finds the bar at 1, and the name starts
    // at 2 with length 6 - 2 = 4.
    const size_t name_at = text.rfind('|', text.size() - 26) + 1;
    EXPECT_EQ(text.substr(name_at, text.size() - 25 - name_at), "vorn_mc-" + uid);

    // The bars on both sides in the search text make sure that the new name fills its field
    // completely.
    set_live([](vorn_mc_conf_t& conf) { fixed_size_string<32>::assign(conf.vorn_name, "left knee"); });
    EXPECT_NE(text_of(reply_to(bytes_of({230}))).find("|left knee|" + uid), std::string::npos);
}

TEST_F(Handler, ASessionReportsTheChipTheNodeAndUnstoredChanges) {
    uint8_t node = 0;
    device.on_device([&](vorn_mc_t& mc) { node = mc.canAdapter().get_node_id(); });
    // The reply is the chip in two bytes, the node id, and a flag that is 1 while the running
    // configuration has changes not yet stored. The push below, with its store flag false, raises
    // the flag, and packet 13 by itself stores and lowers it.
    EXPECT_EQ(reply_to(bytes_of({244})), bytes_of({244, 0x33, 0x00, node, 0}));
    EXPECT_EQ(
        reply_to(make_buffer(P::PushSingleParam, false, static_cast<uint8_t>(MEMBER_INDEX(phase_current_max)), 4.0f)),
        bytes_of({253, 0}));
    EXPECT_EQ(reply_to(bytes_of({244})), bytes_of({244, 0x33, 0x00, node, 1}));
    EXPECT_EQ(reply_to(bytes_of({13})), bytes_of({13, 0}));
    EXPECT_EQ(reply_to(bytes_of({244})), bytes_of({244, 0x33, 0x00, node, 0}));
}

TEST_F(Handler, HeartbeatRebootAndTextPackets) {
    // Lets time pass since boot. A pulse within the same tick as the previous one would not be
    // later, and the strict comparison below would fail.
    device.run(300ms);
    uint32_t before = 0;
    device.on_device([&](vorn_mc_t& mc) { before = mc.heartbeat.last_pulse; });
    EXPECT_TRUE(exchange(bytes_of({238})).empty());
    device.on_device([&](vorn_mc_t& mc) { EXPECT_GT(mc.heartbeat.last_pulse, before); });

    // A text of blanks holds no command, but the sender still gets a line back. The trailing line
    // feed is part of the reply.
    EXPECT_EQ(exchange(text_packet(P::AsciiProtocol, "  ")),
              std::vector<bytes_t>{text_packet(P::AsciiProtocol, "No command received\n")});
    EXPECT_EQ(
        exchange(text_packet(P::AsciiProtocol, "nope;\n")),
        std::vector<bytes_t>{text_packet(P::AsciiProtocol, "nope: invalid command.\nType help for a command list\n")});

    EXPECT_TRUE(exchange(bytes_of({239})).empty());
    device.boot();
    // The boot() in SetUp is not counted, so the 1 stands for the reset that packet 239 asked for.
    EXPECT_EQ(device.reboots, 1);
}

TEST_F(Handler, HfiPointsGoToTheHostAsPlotData) {
    // Not a reply to any packet: the firmware sends this on its own, so it is looked for at the
    // host and not in a recorder.
    device.on_device([](vorn_mc_t& mc) { mc.send_hfi_L(3, 512.5f); });
    EXPECT_EQ(device.host.with_id(76), std::vector<bytes_t>{make_buffer(P::PlotData, uint8_t{3}, 512.5f)});
}

// --- configuration: push -------------------------------------------------------------------------

TEST_F(Handler, AWholePushSetsAndStoresTheRecord) {
    vorn_mc_conf_t next = live();
    next.phase_current_max = ampere_t(3.5f);
    next.speed_kp = 0.25f;
    fixed_size_string<32>::assign(next.vorn_name, "pushed");
    // A mask length of 0 says that no mask follows and the record is complete.
    const bytes_t push = make_buffer(P::SetVornConf, true, uint8_t{0}, next);
    // The 3 bytes ahead of the record are the id, the store flag and the mask length.
    EXPECT_EQ(push.size(), 3 + reflexio::binary_size<vorn_mc_conf_t>());
    EXPECT_EQ(reply_to(push), bytes_of({13, 0}));
    EXPECT_TRUE(same_image(live(), next));
    EXPECT_TRUE(same_image(stored(), next));
    // The push was stored at once, so running and stored configuration agree and the flag for
    // unstored changes has to be down.
    device.on_device([](vorn_mc_t& mc) { EXPECT_FALSE(mc.volatile_changes); });
}

TEST_F(Handler, AMaskedPushChangesItsMembersOnlyAndTheNodeAnswersFromItsNewId) {
    const vorn_mc_conf_t before = live();
    // Starts from the declared defaults and not from the live record, so a member that was wrongly
    // taken over is likely to show in the comparison.
    vorn_mc_conf_t next;
    next.can_bus_id = 9;
    next.phase_current_max = ampere_t(2.0f);  // left out
    EXPECT_EQ(reply_to(masked_push(false, next, only({MEMBER_INDEX(can_bus_id)}))), bytes_of({13, 0}));
    // Hosts address members by their place in the register. Inserting a member ahead of this one
    // would shift the index and break them, and this line makes such a shift visible.
    EXPECT_EQ(MEMBER_INDEX(can_bus_id), 116u);
    vorn_mc_conf_t expected = before;
    expected.can_bus_id = 9;
    EXPECT_TRUE(same_image(live(), expected));
    EXPECT_EQ(stored().can_bus_id, before.can_bus_id);
    // The new id must reach the CAN adapter too, not just the record, since the adapter is what
    // answers on the bus.
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.canAdapter().get_node_id(), 9); });
    // A mask shorter than the record's: the members past it are present.
    bytes_t short_mask = bytes_of({13, 0, 1, 0xEF}) + make_buffer(ampere_t(3.0f)) + make_buffer(ampere_t(-3.0f));
    // ...and then run out: cut short after member 5.
    EXPECT_EQ(reply_to(short_mask), bytes_of({13, 1}));
    EXPECT_TRUE(same_image(live(), expected));
}

// A push that must be answered with its own id and the error status. The text is there to tell in
// a failure message which case it was.
struct refused_push_t {
    std::string what;
    bytes_t packet;
};

TEST_F(Handler, MalformedAndRefusedPushesLeaveTheConfigurationAsItWas) {
    const vorn_mc_conf_t before = live();
    // Changes one member of a copy of the running record and masks out the rest, so that a refusal
    // can be due to that member alone.
    const auto push_member = [&](size_t index, const std::function<void(vorn_mc_conf_t&)>& change) {
        vorn_mc_conf_t next = before;
        change(next);
        return masked_push(false, next, only({index}));
    };
    // Takes the value as raw bytes, so a case can give it the wrong width or leave it out.
    const auto push_single = [&](size_t index, const bytes_t& value) {
        return make_buffer(P::PushSingleParam, false, static_cast<uint8_t>(index)) + value;
    };
    // Removes two bytes, which leaves half of a four-byte value at the end. The packet must have
    // at least two bytes.
    const auto cut_short = [](bytes_t packet) {
        packet.resize(packet.size() - 2);
        return packet;
    };
    const size_t max_current = MEMBER_INDEX(phase_current_max);
    // Each case is refused, so each starts from the same record and the order is free. The
    // record's own mask has 17 bytes, which makes 18 the smallest length that is too long. Limit
    // and fault level are tested from both sides, since either one can break the relation between
    // them.
    const std::vector<refused_push_t> cases = {
        {"a mask longer than the body", bytes_of({13, 0, 20, 1, 2, 3})},
        {"a mask longer than the record's",
         bytes_of({13, 0, 18}) + bytes_t(18, std::byte{0xFF}) + bytes_of({1, 2, 3, 4})},
        {"a member cut short", cut_short(push_member(max_current, [](auto&) {}))},
        {"a record cut short", bytes_of({13, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
        {"a single member without its value", push_single(max_current, {})},
        {"a single push without index", bytes_of({253, 0})},
        {"a negative current limit", push_member(max_current, [](auto& c) { c.phase_current_max = ampere_t(-1.0f); })},
        {"a current limit above the fault level",
         push_member(max_current, [](auto& c) { c.phase_current_max = ampere_t(c.phase_current_fault.value() + 1); })},
        {"a fault level below the current limit",
         push_single(MEMBER_INDEX(phase_current_fault), make_buffer(ampere_t(0.5f)))},
        {"a duty above 1", push_single(MEMBER_INDEX(dutycycle_max), make_buffer(1.5f))},
        {"a supply limit that is not a number", push_single(MEMBER_INDEX(supply_voltage_min), make_buffer(nan_f))},
        {"a loop frequency of 0", push_single(MEMBER_INDEX(foc_loop_freq), make_buffer(0.0f))},
        {"0 pole pairs", push_single(MEMBER_INDEX(pole_pairs), bytes_of({0}))},
        {"a gear ratio of 0", push_single(MEMBER_INDEX(gear_ratio), make_buffer(0.0f))},
        {"a UART rate of 0", push_single(MEMBER_INDEX(uart_baudrate), make_buffer(uint32_t{0}))},
        {"node id 0", push_single(MEMBER_INDEX(can_bus_id), bytes_of({0}))},
        {"node id 128", push_single(MEMBER_INDEX(can_bus_id), bytes_of({128}))},
        {"bit-rate code 8", push_single(MEMBER_INDEX(can_baudrate), bytes_of({8}))},
        {"a feed faster than 1000 Hz", push_single(MEMBER_INDEX(state_feed_freq), make_buffer(2000.0f))},
    };
    for (const auto& c : cases) {
        // Text lines are filtered out because a refused value is explained in words, and the
        // status is the part that all cases share.
        EXPECT_EQ(binary_replies(c.packet), (std::vector<bytes_t>{bytes_t{c.packet[0], error}})) << c.what;
        EXPECT_TRUE(same_image(live(), before)) << c.what;
    }
    // No refused push may mark the configuration as changed, or a host would be told of unstored
    // changes that do not exist.
    device.on_device([](vorn_mc_t& mc) { EXPECT_FALSE(mc.volatile_changes); });
    // At the edges of what is allowed.
    EXPECT_EQ(reply_to(push_single(MEMBER_INDEX(can_bus_id), bytes_of({127}))), bytes_of({253, 0}));
    // The limit may equal the fault level; only a value above it is refused.
    EXPECT_EQ(reply_to(push_single(max_current, make_buffer(before.phase_current_fault))), bytes_of({253, 0}));
    EXPECT_EQ(reply_to(push_single(MEMBER_INDEX(can_baudrate), bytes_of({7}))), bytes_of({253, 0}));
}

// Members whose NaN turns off a loop or a protection rather than failing a
// comparison: gains, filter constants, speed limits and fault levels.
TEST_F(Handler, AMemberThatIsNoFiniteNumberIsRefusedOnEveryRoadAndChangesNothing) {
    const vorn_mc_conf_t before = live();
    const vorn_mc_conf_t stored_before = stored();
    const std::vector<size_t> members = {
        MEMBER_INDEX(speed_kp),
        MEMBER_INDEX(speed_ki),
        MEMBER_INDEX(speed_kd),
        MEMBER_INDEX(speed_kd_filter),
        MEMBER_INDEX(current_kp),
        MEMBER_INDEX(current_ki),
        MEMBER_INDEX(e_speed_obs_ki),
        MEMBER_INDEX(d_gain_scale_max_mod),
        MEMBER_INDEX(speed_limit_start),
        MEMBER_INDEX(motor_speed_min),
        MEMBER_INDEX(supply_voltage_max),
        MEMBER_INDEX(supply_voltage_min),
        MEMBER_INDEX(phase_current_fault),
    };
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (const size_t index : members) {
        // The descriptor reads and writes the member by index, so one loop serves members of
        // different unit types.
        const reflexio::member_descriptor_t& member = *vorn_mc_conf_t::s_member_var_register[index];
        for (const float bad : {nan_f, inf, -inf}) {
            vorn_mc_conf_t next = before;
            const bytes_t value = make_buffer(bad);
            // Writes the bad value into the copy and returns the bytes consumed. The 4 confirms
            // that the member is a plain float on the wire, which the pushes below rely on.
            ASSERT_EQ(member.deserialize_value(value, &next), 4u) << member.name;
            // The same value by whole record, by mask and by single member. The whole and the
            // single push also ask to be stored, so the flash is checked after the loop. With 13
            // members, 3 values and 3 pushes this makes 117 refusals.
            const std::vector<bytes_t> pushes = {
                make_buffer(P::SetVornConf, true, uint8_t{0}, next),
                masked_push(false, next, only({index})),
                make_buffer(P::PushSingleParam, true, static_cast<uint8_t>(index)) + value,
            };
            for (const bytes_t& push : pushes) {
                const std::string what = std::string(member.name) + " " + std::to_string(bad) + " by packet " +
                                         std::to_string(std::to_integer<int>(push[0]));
                const std::vector<bytes_t> replies = exchange(push);
                // Must stop the test here, as both replies are indexed below.
                ASSERT_EQ(replies.size(), 2u) << what;
                // The value is printed by the descriptor itself, so the test does not depend on
                // how NaN or infinity is spelled.
                EXPECT_EQ(text_of(replies[0]), std::string(member.name) + " " + member.value_as_string(&next) +
                                                   " refused: not a finite number")
                    << what;
                EXPECT_EQ(replies[1], (bytes_t{push[0], error})) << what;
                EXPECT_TRUE(same_image(live(), before)) << what;
            }
        }
    }
    // The speed gains and the current limit by their own packets.
    EXPECT_EQ(binary_replies(make_buffer(P::SetSpeedPID, 0.5f, nan_f, 0.125f, uint8_t{1})),
              std::vector<bytes_t>{bytes_of({236, 1})});
    EXPECT_EQ(binary_replies(make_buffer(P::SetSpeedPID, inf, 0.25f, 0.125f, uint8_t{1})),
              std::vector<bytes_t>{bytes_of({236, 1})});
    EXPECT_EQ(binary_replies(make_buffer(P::SetMaxCurrent, inf, uint8_t{1})), std::vector<bytes_t>{bytes_of({246, 1})});
    EXPECT_TRUE(same_image(live(), before));
    // Some of the pushes asked for storing. A value that was refused for use but still written to
    // flash would come back at the next start.
    EXPECT_TRUE(same_image(stored(), stored_before));
    device.on_device([](vorn_mc_t& mc) { EXPECT_FALSE(mc.volatile_changes); });
    // The next good push is taken.
    EXPECT_EQ(reply_to(make_buffer(P::PushSingleParam, false, static_cast<uint8_t>(MEMBER_INDEX(speed_ki)), 0.5f)),
              bytes_of({253, 0}));
    // The refusals left nothing behind that blocks a later push, and the good value is in force.
    EXPECT_FLOAT_EQ(live().speed_ki.value(), 0.5f);
}

TEST_F(Handler, AfterRefusedPushesThatAreNoNumberTheMotorTurnsWhenCommanded) {
    // Tries a gain of each loop, current and speed, by two different packets. The proof is the
    // motor itself: after one simulated second it turns and no fault has been raised, so the loops
    // still work with finite gains.
    vorn_mc_conf_t next = live();
    next.current_ki = vorn::ohm_per_second_t(nan_f);
    EXPECT_EQ(binary_replies(make_buffer(P::SetVornConf, false, uint8_t{0}, next)),
              std::vector<bytes_t>{bytes_of({13, 1})});
    EXPECT_EQ(
        binary_replies(make_buffer(P::PushSingleParam, false, static_cast<uint8_t>(MEMBER_INDEX(speed_ki)), nan_f)),
        std::vector<bytes_t>{bytes_of({253, 1})});
    EXPECT_EQ(reply_to(make_buffer(P::SetSpeed, 300.0f, uint8_t{1})), bytes_of({232, 0}));
    device.run(1s);
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_EQ(mc.get_fault(), FaultType::NoFault);
        EXPECT_GT(mc.get_output_speed(), 100.0f);
    });
}

TEST_F(Handler, ASinglePushSetsOneMemberAndAnIndexPastTheRecordNone) {
    const vorn_mc_conf_t before = live();
    // Index 4 is phase_current_max, as the expected record below shows. The value follows the
    // index directly, without a mask.
    EXPECT_EQ(reply_to(make_buffer(P::PushSingleParam, false, uint8_t{4}, 7.5f)), bytes_of({253, 0}));
    vorn_mc_conf_t expected = before;
    expected.phase_current_max = ampere_t(7.5f);
    EXPECT_TRUE(same_image(live(), expected));
    EXPECT_TRUE(same_image(stored(), before));
    // An index beyond the record is acknowledged with 0 like any other, so the status does not
    // tell whether a member was set. A host has to read the member back to know.
    EXPECT_EQ(reply_to(make_buffer(P::PushSingleParam, false, uint8_t{200}, 1.0f)), bytes_of({253, 0}));
    EXPECT_TRUE(same_image(live(), expected));
}

TEST_F(Handler, PersistStoresEvenWithoutChangesAndAFailedStoreSaysSo) {
    // Nothing has changed since boot, and both short forms of the packet are still answered with
    // ok.
    EXPECT_EQ(reply_to(bytes_of({13})), bytes_of({13, 0}));
    EXPECT_EQ(reply_to(bytes_of({13, 0})), bytes_of({13, 0}));
    break_the_store();
    // A failed store sends text as well as the status, so the complete list is needed. The status
    // is expected last, and further text lines are allowed.
    const std::vector<bytes_t> replies = exchange(bytes_of({13}));
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), bytes_of({13, 1}));
    EXPECT_THAT(replies, ::testing::Contains(text_packet(P::AsciiProtocol, "error storing configuration")));
    EXPECT_EQ(reply_to(bytes_of({245})), bytes_of({245, 0}));  // clearing formats the pages anew
}

// --- configuration: pull ------------------------------------------------------------------------

TEST_F(Handler, PullsAnswerTheirSourceWholeMaskedOrByMember) {
    const vorn_mc_conf_t conf = live();
    bytes_t whole = reply_to(bytes_of({14}));
    EXPECT_EQ(whole.size(), 1 + reflexio::binary_size<vorn_mc_conf_t>());
    vorn_mc_conf_t read;
    // The reply's first byte is the id, so the record is read from the second on.
    reflexio::from_bytes(std::span<const std::byte>(whole).subspan(1), read);
    EXPECT_TRUE(reflexio::records_equal(read, conf));
    // A mask with all 17 bytes set leaves every member out, and the reply shrinks to the id. A
    // mask length of 0 in the next request means no mask and returns the whole record.
    EXPECT_EQ(reply_to(bytes_of({14, 0, 17}) + bytes_t(17, std::byte{0xFF})), bytes_of({14}));
    EXPECT_EQ(reply_to(bytes_of({14, 0, 0})), whole);
    // The reply holds the bare value and does not repeat the mask, so a host must remember which
    // members it asked for.
    EXPECT_EQ(reply_to(make_buffer(P::GetVornConf, false, uint8_t{17}, only({4}))),
              make_buffer(P::GetVornConf, conf.phase_current_max));
    EXPECT_TRUE(exchange(bytes_of({14, 0, 17, 0xFF})).empty());  // a mask longer than the body
    // Byte 1 picks the source and byte 2 the member: 0 reads the running configuration and 1,
    // further down, the stored one.
    EXPECT_EQ(reply_to(bytes_of({252, 0, 4})), make_buffer(P::PullSingleParam, conf.phase_current_max));
    EXPECT_EQ(reply_to(bytes_of({252, 0, 129})), bytes_of({252}));
    EXPECT_TRUE(exchange(bytes_of({252, 0, 130})).empty());
    EXPECT_EQ(reply_to(bytes_of({252})).size(), whole.size());

    // The declared defaults, or the stored record.
    const bytes_t defaults = reply_to(bytes_of({15}));
    ASSERT_EQ(defaults.size(), whole.size());
    reflexio::from_bytes(std::span<const std::byte>(defaults).subspan(1), read);
    // Compared with a freshly constructed record, whose members hold their declared defaults.
    EXPECT_TRUE(reflexio::records_equal(read, vorn_mc_conf_t{}));
    // Changes the running value without storing it. From here on the two sources differ, so the
    // last three pulls show which one each flag reads: the stored record still has the old limit,
    // the running one 2.5 A.
    EXPECT_EQ(reply_to(make_buffer(P::PushSingleParam, false, uint8_t{4}, 2.5f)), bytes_of({253, 0}));
    EXPECT_EQ(reply_to(make_buffer(P::GetVornConfDefault, true, uint8_t{17}, only({4}))),
              make_buffer(P::GetVornConfDefault, conf.phase_current_max));
    EXPECT_EQ(reply_to(bytes_of({252, 1, 4})), make_buffer(P::PullSingleParam, conf.phase_current_max));
    EXPECT_EQ(reply_to(bytes_of({252, 0, 4})), make_buffer(P::PullSingleParam, 2.5f));
}

TEST_F(Handler, SpeedGainsAndTheCurrentLimitHaveTheirOwnPackets) {
    // Order on the wire is kp, ki, kd, and the read below returns them the same way. The three
    // distinct values would expose a swap.
    EXPECT_EQ(reply_to(make_buffer(P::SetSpeedPID, 0.5f, 0.25f, 0.125f, uint8_t{1})), bytes_of({236, 0}));
    EXPECT_EQ(reply_to(bytes_of({237})), make_buffer(P::GetSpeedPID, 0.5f, 0.25f, 0.125f));
    // The third gain is missing. The error comes although the packet has no byte that asks for an
    // answer.
    EXPECT_EQ(exchange(make_buffer(P::SetSpeedPID, 0.5f, 0.25f)), std::vector<bytes_t>{bytes_of({236, 1})});
    EXPECT_EQ(reply_to(make_buffer(P::SetMaxCurrent, 3.0f, uint8_t{1})), bytes_of({246, 0}));
    EXPECT_EQ(reply_to(bytes_of({247})), make_buffer(P::GetMaxCurrent, 3.0f));
    // Far above the fault level, so this packet is held to the same rule as a push of the member.
    // The text with the reason precedes the status.
    const std::vector<bytes_t> refused = exchange(make_buffer(P::SetMaxCurrent, 300.0f, uint8_t{1}));
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_THAT(text_of(refused[0]), ::testing::HasSubstr("phase_current_max 300 A refused"));
    EXPECT_EQ(refused[1], bytes_of({246, 1}));
    // Without the last byte the change is silent, and the read that follows proves that it was
    // made.
    EXPECT_TRUE(exchange(make_buffer(P::SetMaxCurrent, 2.0f)).empty());
    EXPECT_EQ(reply_to(bytes_of({247})), make_buffer(P::GetMaxCurrent, 2.0f));
    // Takes the running record, puts the four members that these packets change back to their
    // stored values, and expects the stored record. Any other member that was altered on the way
    // would show. Whether the four themselves were stored is left open.
    EXPECT_TRUE(same_image(stored(), [&] {
        vorn_mc_conf_t c = live();
        c.phase_current_max = stored().phase_current_max;
        c.speed_kp = stored().speed_kp;
        c.speed_ki = stored().speed_ki;
        c.speed_kd = stored().speed_kd;
        return c;
    }()));
}

// --- CAN identity -------------------------------------------------------------------------------

TEST_F(Handler, TheBusScanAnswersAndReaddressesOnlyItsOwnNode) {
    // Read from the device, so that the test does not depend on the default node id.
    const uint8_t own = live().can_bus_id;
    EXPECT_EQ(reply_to(bytes_of({0})), bytes_of({0, own}));
    EXPECT_EQ(reply_to(bytes_of({0, own, own})), bytes_of({0, own}));
    // Addressed to a neighbour. On a shared bus every node sees the packet, so one that is not
    // meant must stay silent and keep its id.
    EXPECT_TRUE(exchange(bytes_of({0, own + 1, 5})).empty());
    EXPECT_TRUE(exchange(bytes_of({0, 5})).empty());
    // Ids outside 1..127 are refused: the node keeps its id.
    EXPECT_EQ(exchange(bytes_of({0, own, 0})).back(), bytes_of({0, own}));
    EXPECT_EQ(exchange(bytes_of({0, own, 200})).back(), bytes_of({0, own}));
    EXPECT_EQ(reply_to(bytes_of({0, own, 12})), bytes_of({0, 12}));
    EXPECT_EQ(live().can_bus_id, 12);
    // The new id is stored right away; no separate packet 13 is needed to keep it over a restart.
    EXPECT_EQ(stored().can_bus_id, 12);
    // A failed store takes the node back to the id the host knows.
    break_the_store();
    EXPECT_EQ(exchange(bytes_of({0, 12, 13})).back(), bytes_of({0, 12}));
    EXPECT_EQ(live().can_bus_id, 12);
    // The way back has to cover the adapter as well as the record, or the node would listen on 13
    // while its configuration says 12.
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.canAdapter().get_node_id(), 12); });
}

TEST_F(Handler, TheBitRateIsSetStoredAndReadWithinItsCodes) {
    // The code is read as a 32-bit number but set with a single byte.
    EXPECT_EQ(reply_to(bytes_of({5})), make_buffer(P::CanBaudrate, uint32_t{3}));
    EXPECT_TRUE(exchange(bytes_of({5, 2})).empty());
    EXPECT_EQ(reply_to(bytes_of({5})), make_buffer(P::CanBaudrate, uint32_t{2}));
    // The reply still reports code 2, so the 1 in the first place was not taken as the bit rate.
    EXPECT_EQ(reply_to(bytes_of({5, 1, 2})), make_buffer(P::CanBaudrate, uint32_t{2}));
    EXPECT_EQ(stored().can_baudrate, CAN_Baudrate::_500K);
    device.on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.canAdapter().get_baudrate(), CAN_Baudrate::_500K); });
    // Refused in words alone: this packet has no status byte, so a host learns the outcome from
    // the text or by reading the code again.
    EXPECT_EQ(exchange(bytes_of({5, 9})),
              std::vector<bytes_t>{text_packet(P::AsciiProtocol, "can_baudrate 9 refused: bit-rate codes are 0 to 7")});
    EXPECT_EQ(reply_to(bytes_of({5})), make_buffer(P::CanBaudrate, uint32_t{2}));
}

TEST_F(Handler, CalibrationDataChangesTheMembersItCarries) {
    const vorn::icmu_calib_configuration before = live().icmu_config;
    // The nine one-byte members; the table keeps its values.
    bytes_t packet = bytes_of({249});
    for (int i = 0; i < 9; ++i)
        packet.push_back(static_cast<std::byte>(40 + i));
    EXPECT_EQ(reply_to(packet), bytes_of({249, 0}));
    vorn::icmu_calib_configuration after = live().icmu_config;
    EXPECT_EQ(after.enc_master_cosine_gain, 40);
    EXPECT_EQ(after.enc_spo_base, 48);
    EXPECT_EQ(after.enc_spo_table, before.enc_spo_table);
    EXPECT_EQ(stored().icmu_config.enc_spo_base, 48);
    // The whole record.
    for (int i = 0; i < 15; ++i)
        packet.push_back(static_cast<std::byte>(60 + i));
    // The same packet, now with the 15 table bytes 60 to 74 appended, is 24 bytes of body and
    // covers the whole record.
    EXPECT_EQ(reply_to(packet), bytes_of({249, 0}));
    after = live().icmu_config;
    EXPECT_EQ(after.enc_spo_table[0], 60);
    EXPECT_EQ(after.enc_spo_table[14], 74);
    // Cut inside the table: malformed, nothing changes.
    EXPECT_EQ(reply_to(bytes_of({249, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), bytes_of({249, 1}));
    EXPECT_EQ(live().icmu_config.enc_master_cosine_gain, 40);
}

// --- firmware update --------------------------------------------------------------------------

TEST_F(Handler, ChunksAreWrittenIntoTheDownloadZoneAndCheckedByTheirCrc) {
    // The pattern i * 7 wraps at 256 and does not repeat within 100 bytes, so data written at a
    // shifted place would not compare equal.
    bytes_t data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::byte>(i * 7);
    const uint32_t crc = bootlink::crc32(data);
    // The body is the chunk number, the CRC of the data, its length and the data. Success is
    // answered with the chunk number.
    EXPECT_EQ(reply_to(make_buffer(P::WriteNewAppData, uint16_t{3}, crc, uint8_t{100}) + data),
              make_buffer(P::WriteNewAppData, int32_t{3}));
    // Chunks sit 128 bytes apart whatever their length, so chunk 3 starts at byte 384 even though
    // this one has just 100 bytes.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), device.flash_sector(2).begin() + 3 * 128));
    // One flipped bit in the CRC is enough for the chunk to be turned down with -4.
    EXPECT_EQ(reply_to(make_buffer(P::WriteNewAppData, uint16_t{4}, crc ^ 1u, uint8_t{100}) + data),
              make_buffer(P::WriteNewAppData, int32_t{-4}));
    // Larger than the 128 bytes between two chunks, so it would run into the next one. Its CRC is
    // right, which shows that the length is refused for itself, with -2.
    bytes_t big(200, std::byte{1});
    EXPECT_EQ(reply_to(make_buffer(P::WriteNewAppData, uint16_t{4}, bootlink::crc32(big), uint8_t{200}) + big),
              make_buffer(P::WriteNewAppData, int32_t{-2}));
    // Cut short: nothing is written, nothing answered.
    EXPECT_TRUE(exchange(make_buffer(P::WriteNewAppData, uint16_t{5}, crc, uint8_t{100}) + bytes_of({1, 2})).empty());
    // Chunk 5 would start at byte 640, which still reads as erased flash.
    EXPECT_EQ(device.flash_sector(2)[5 * 128], std::byte{0xFF});
    EXPECT_TRUE(exchange(bytes_of({3, 1, 2})).empty());

    // Erase: the zone reads erased; input is allowed again afterwards.
    EXPECT_EQ(reply_to(bytes_of({2})), make_buffer(P::EraseNewApp, int32_t{0}));
    // The first byte of chunk 3 can no longer serve as old data after the erase: flash reads 0xFF
    // when erased.
    EXPECT_EQ(device.flash_sector(2)[3 * 128], std::byte{0xFF});
    device.on_device([](vorn_mc_t& mc) {
        EXPECT_FALSE(mc.input_locked);
        // The heartbeat timeout is checked along with the lock, since both have to be at their
        // normal values before the motor is driven again.
        EXPECT_EQ(mc.heartbeat.get_timeout(), std::chrono::milliseconds(1000));
    });
    // No package: the install fails.
    EXPECT_EQ(reply_to(bytes_of({4})), bytes_of({4, 1}));
    EXPECT_EQ(reply_to(bytes_of({4, 1})), bytes_of({4, 1}));
    // Without a key, or with one other than the 1 and 2 of the next test, the packet draws no
    // answer.
    EXPECT_TRUE(exchange(bytes_of({1})).empty());
    EXPECT_TRUE(exchange(bytes_of({1, 7})).empty());
}

TEST_F(Handler, AJumpToTheBootloaderResetsTheDevice) {
    for (const int key : {1, 2}) {
        EXPECT_TRUE(exchange(bytes_of({1, key})).empty());
        device.boot();
        // The key doubles as the expected count: the first pass makes one reset and the second
        // brings the total to two. Other keys or another order would need a counter of their own.
        EXPECT_EQ(device.reboots, key);
    }
}

// --- the checks themselves --------------------------------------------------------------------

TEST(ConfigurationChecks, EveryLimitedMemberIsOfACheckedTypeAndTheDefaultsPass) {
    const vorn_mc_conf_t defaults;
    // Asks for each member by index, so a newly added one is covered without a change here, and a
    // default outside its own limits is reported by name.
    for (size_t i = 0; i < vorn_mc_conf_t::s_member_var_register.size(); ++i)
        EXPECT_TRUE(vorn::within_declared_limits(defaults, i)) << vorn_mc_conf_t::s_member_var_register[i]->name;
    for (const vorn::VornModel model :
         {vorn::VornModel::VORN_K_140, vorn::VornModel::VORN_T_140, vorn::VornModel::VORN_T_280,
          vorn::VornModel::VORN_K_520, vorn::VornModel::EVB_G4}) {
        const vorn_mc_conf_t conf = vorn::get_default_configuration(model);
        // An empty string means accepted. Each model's configuration is judged as a change from
        // the plain defaults, so the members in which they differ are the ones under test.
        EXPECT_EQ(vorn::configuration_error(conf, defaults), "") << enumatic::to_string(model);
    }
}

TEST(ConfigurationChecks, EveryFloatMemberMustBeAFiniteNumberChangedOrNot) {
    const vorn_mc_conf_t defaults;
    // Guards the loop against passing because its filter skipped everything. Adding or removing a
    // float member changes the total, and the 99 below has to follow.
    size_t checked = 0;
    for (size_t i = 0; i < vorn_mc_conf_t::s_member_var_register.size(); ++i) {
        const reflexio::member_descriptor_t& member = *vorn_mc_conf_t::s_member_var_register[i];
        // Every four-byte member but the one integer is a float, whatever its unit.
        if (member.serial_size() != 4 || member.name == "uart_baudrate") continue;
        ++checked;
        for (const float bad : {nan_f, std::numeric_limits<float>::infinity()}) {
            // A fresh copy each time, so a single member is bad and the message must name that
            // one.
            vorn_mc_conf_t next = defaults;
            member.deserialize_value(make_buffer(bad), &next);
            EXPECT_THAT(vorn::configuration_error(next, defaults),
                        ::testing::StartsWith(std::string(member.name) + " " + member.value_as_string(&next) +
                                              " refused: not a finite number"));
            // Also where the live record holds the same value.
            EXPECT_NE(vorn::configuration_error(next, next), "") << member.name;
        }
    }
    EXPECT_EQ(checked, 99u);
}

TEST(ConfigurationChecks, OnlyWhatAChangeTouchesIsJudged) {
    vorn_mc_conf_t live;
    live.phase_current_max = ampere_t(20.0f);  // above the fault level, as an old store may hold
    vorn_mc_conf_t next = live;
    fixed_size_string<32>::assign(next.vorn_name, "renamed");
    // The rename passes although the current limit breaks the rule, because neither the limit nor
    // the fault level was touched. Otherwise a device with such a record could not be renamed.
    EXPECT_EQ(vorn::configuration_error(next, live), "");
    next.phase_current_max = ampere_t(19.0f);
    // Lower than before but still above the fault level. Once the member is touched it must fulfil
    // the rule completely; an improvement is not enough.
    EXPECT_THAT(vorn::configuration_error(next, live), ::testing::HasSubstr("refused: above phase_current_fault"));
    // Raising the fault level to the same 19 A settles it, as the two may be equal.
    next.phase_current_fault = ampere_t(19.0f);
    EXPECT_EQ(vorn::configuration_error(next, live), "");
    next.pid_control_freq = hertz_t(0.0f);
    EXPECT_STREQ(vorn::configuration_error(next, live).c_str(),
                 "pid_control_freq refused: the PID thread cannot run at it");
}

}  // namespace

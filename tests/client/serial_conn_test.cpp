// The serial link: the program's own serial errors, a real port's errors, and mock ports
// reached through the mock port directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/serial_conn.hpp"
#include "support/fake_ports.hpp"
#include "support/pty_device.hpp"
#include "tests/support/helpers.hpp"

namespace {

using namespace vorn;
using ::testing::HasSubstr;
using vorn::testing::bytes;
using vorn::testing::message_of;

// Both errors are caught by reference to the serial library's own types, so a handler written for
// that library catches these too. The IO error joins file, line and text: "client/serial.cpp", 42
// and the message give "client/serial.cpp:42", a newline, then "IO Exception: " and the message.
TEST(SerialErrors, AreTheLibrarysTypesWithTheirOwnText) {
    try {
        throw SerialIOException("client/serial.cpp", 42, "COM_A is not responding");
    } catch (const serial::IOException& e) {
        EXPECT_STREQ(e.what(), "client/serial.cpp:42\nIO Exception: COM_A is not responding");
    }
    try {
        throw SerialPortNotOpenedException("COM_A serial conn not open");
    } catch (const serial::PortNotOpenedException& e) {
        EXPECT_STREQ(e.what(), "COM_A serial conn not open");
    }
}

TEST(SerialConnWrapper, PassesTheErrorsOfARealPortOn) {
    SerialConnWrapper link;
    link.setPort("/dev/vorn-no-such-port");
    try {
        link.open();
        // FAIL records the failure and returns from the test; it throws nothing, so the catch
        // below cannot hide it.
        FAIL() << "opened a port that does not exist";
    } catch (const serial::IOException& e) {
        EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
    }
    EXPECT_FALSE(link.isOpen());
    // The name matches no mock port, so the real port was tried and no facade is left behind.
    EXPECT_FALSE(link.has_facade());
}

TEST(SerialConnWrapper, WaitsForARealPortToBecomeReadable) {
    using wait_t = SerialConnInterface::ReadWait;
    vorn::testing::PtyDevice device;
    SerialConnWrapper link;
    link.setPort(device.path());
    link.setTimeout(1, 50);
    EXPECT_EQ(link.waitReadable(), wait_t::not_waited);  // closed: nothing to wait on
    link.open();
    EXPECT_EQ(link.waitReadable(), wait_t::quiet);
    device.write_raw(bytes({1, 2, 3}));
    EXPECT_EQ(link.waitReadable(), wait_t::readable);
    vorn::testing::bytes_t buffer(8);
    // The buffer has room for eight bytes but three arrive; shrinking it to the count read leaves
    // just those for the comparison, and the port is quiet again afterwards.
    buffer.resize(link.read(buffer));
    EXPECT_EQ(buffer, bytes({1, 2, 3}));
    EXPECT_EQ(link.waitReadable(), wait_t::quiet);
    link.close();
    EXPECT_EQ(link.waitReadable(), wait_t::not_waited);
}

TEST(SerialConnWrapper, ARealPortServesOneConnectionAtATime) {
    vorn::testing::PtyDevice device;
    SerialConnWrapper first, second;
    first.setPort(device.path());
    second.setPort(device.path());
    first.open();
    try {
        second.open();
        FAIL() << "a second connection opened a port in use";
    } catch (const serial::IOException& e) {
        EXPECT_STREQ(e.what(), "the port is in use by another connection");
    }
    EXPECT_FALSE(second.isOpen());
    // The refused open must leave the first connection as it was.
    EXPECT_TRUE(first.isOpen());
    first.close();
    second.open();  // free again once closed
    EXPECT_TRUE(second.isOpen());
}

class MockPortLink : public ::testing::Test {
protected:
    // Declared before device and link: the initializer of device uses ports, and link is destroyed
    // before the directory it opened its port from.
    vorn::testing::ScopedFakePorts ports;
    std::shared_ptr<vorn::testing::FakeSerialDevice> device =
        ports->add("COM_A", std::make_shared<vorn::testing::FakeSerialDevice>());
    SerialConnWrapper link;

    void SetUp() override { link.setPort("COM_A"); }
};

TEST_F(MockPortLink, OpensAFacadeAndMarksThePortInUseUntilClosed) {
    link.open();
    EXPECT_TRUE(link.isOpen());
    EXPECT_TRUE(link.has_facade());
    EXPECT_TRUE(ports->in_use("COM_A"));
    link.open();  // nothing: already open
    // The port name is fixed while the link is open; it can be set again after a close.
    EXPECT_EQ(message_of([&] { link.setPort("COM_B"); }), "connection already open");

    SerialConnWrapper second;
    second.setPort("COM_A");
    try {
        second.open();
        FAIL() << "a port in use opened twice";
    } catch (const serial::IOException& e) {
        // The text names the facade that holds the port, here fake_COM_A, and not just the port.
        EXPECT_STREQ(e.what(), "COM_A port in use with fake_COM_A");
    }

    link.close();
    EXPECT_FALSE(link.has_facade());
    EXPECT_FALSE(ports->in_use("COM_A"));
    second.open();
    EXPECT_TRUE(second.isOpen());
    second.close();
    link.open();  // again, through a new facade
    EXPECT_TRUE(link.isOpen());
    link.close();
}

TEST_F(MockPortLink, MovesBytesThroughTheFacade) {
    device->set_text_reply("hi", {"there"});
    link.open();
    // The mock works on framed bytes, as a wire would carry them: the payload is id 21, the text
    // and a closing zero. The reply comes back framed too, with its text but without the zero.
    const auto request = vorn::testing::frame_of(bytes({21, 'h', 'i', 0}));
    EXPECT_EQ(link.write(request), request.size());
    const auto reply = vorn::testing::frame_of(bytes({21, 't', 'h', 'e', 'r', 'e'}));
    ASSERT_EQ(link.available(), reply.size());
    vorn::testing::bytes_t buffer(64);
    buffer.resize(link.read(buffer));
    EXPECT_EQ(buffer, reply);
    EXPECT_EQ(link.available(), 0u);
    link.close();
}

TEST_F(MockPortLink, AFacadeIsNotWaitedOn) {
    link.open();
    EXPECT_EQ(link.waitReadable(), SerialConnInterface::ReadWait::not_waited);
    link.close();
}

// A refused open keeps the facade but must not mark the port, or the port would stay taken by a
// link that is not open. Once the device accepts again, the same link opens without any reset.
TEST_F(MockPortLink, AFailedFacadeOpenLeavesThePortUnmarked) {
    device->set_refuse_open(true);
    EXPECT_THROW(link.open(), serial::PortNotOpenedException);
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(ports->in_use("COM_A"));
    EXPECT_TRUE(link.has_facade());

    device->set_refuse_open(false);
    link.open();
    EXPECT_TRUE(ports->in_use("COM_A"));
    link.close();
}

// The refused open leaves a facade behind. With the name gone from the directory, the next open
// has to discard it and try a real port, which shows in the other exception type: IOException in
// place of PortNotOpenedException.
TEST_F(MockPortLink, ANameThatIsNoMockPortAnyMoreOpensARealPort) {
    device->set_refuse_open(true);
    EXPECT_THROW(link.open(), serial::PortNotOpenedException);
    ports->remove("COM_A");
    EXPECT_THROW(link.open(), serial::IOException);  // no serial device of that name
    EXPECT_FALSE(link.has_facade());
}

}  // namespace

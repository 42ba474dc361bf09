// Waits that only the real-time guard ends: they take 10 s of real time.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "endpoint_fixture.hpp"

using namespace vorn;
using namespace vorn::testing;

using RealTimeGuard = EndpointTest;

// Nothing steps the clock here, so the 100 ms time-out, which counts on that clock, cannot run
// out; the wait has to end by real_time_guard, which steady_clock measures.
TEST_F(RealTimeGuard, EndsAWaitOnAStalledClock) {
    // The clock never moves, so no reader pass can end the wait.
    const auto started = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
        link.send_bytes_wait_reply(hex("EB"), 100ms);
    } catch (const TimeoutException&) {
        // A plain time-out gets a text of its own: it lacks the guard's words, so the search below
        // fails and prints what came instead.
        error = "a time-out";
    } catch (const app_utils::Exception& e) {
        error = e.what();
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const auto took = std::chrono::steady_clock::now() - started;
    // 235 is 0xEB, the first byte of the request, in decimal.
    EXPECT_NE(error.find("failed real-time timeout waiting for 235 at"), std::string::npos) << error;
    EXPECT_NE(printed.find("<<< failed real-time timeout waiting for 235 at"), std::string::npos) << printed;
    EXPECT_GE(took, AsyncPacketHandler::real_time_guard);
    EXPECT_LT(took, AsyncPacketHandler::real_time_guard + 5s);
}

TEST_F(RealTimeGuard, SaysWhyTheDevicesBehindTheLinkStandStill) {
    // A set-up behind the link that knows why it does not move on.
    link.set_device_clocks(std::make_shared<HandSetDevices>("the simulated set-up waits on paused device a1"));
    std::string error;
    ::testing::internal::CaptureStdout();
    try {
        link.send_bytes_wait_reply(hex("EB"), -100ms);
    } catch (const app_utils::Exception& e) {
        error = e.what();
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // [^:\n]+ covers whatever follows "at", so the reason has to come after the first colon on the
    // same line. The closing $ lets nothing follow it in the error; the printed search has no $,
    // as more output may follow.
    const std::regex said(
        "failed real-time timeout waiting for 235 at [^:\n]+: the simulated set-up waits on "
        "paused device a1$");
    EXPECT_TRUE(std::regex_search(error, said)) << error;
    EXPECT_TRUE(std::regex_search(printed, std::regex("<<< failed real-time timeout waiting for 235 at [^:\n]+: the "
                                                      "simulated set-up waits on paused device a1")))
        << printed;
}

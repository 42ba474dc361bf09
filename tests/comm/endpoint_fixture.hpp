#pragma once
// An endpoint on a scripted link, driven by a manual clock: the reader makes a
// pass exactly when the test moves the clock.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "comm/support/bytes.hpp"
#include "comm/support/eventually.hpp"
#include "comm/support/manual_time_source.hpp"
#include "comm/support/scripted_link.hpp"

namespace vorn::testing {

using namespace std::chrono_literals;

// Devices behind a link whose clocks the test sets: a reading is what was set last.
class HandSetDevices : public DeviceClocksInterface {
public:
    explicit HandSetDevices(std::string reason = {}, unsigned hops = 1) : reason(std::move(reason)), hop_count(hops) {}
    void set(reading_t devices) {
        std::lock_guard lock(mutex);
        now = std::move(devices);
    }
    void read(reading_t& out) const override {
        std::lock_guard lock(mutex);
        out = now;
    }
    std::string stall_reason() const override { return reason; }
    unsigned hops() const override { return hop_count; }

private:
    mutable std::mutex mutex;
    reading_t now;  // guarded by mutex
    const std::string reason;
    const unsigned hop_count;
};

class EndpointTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    ScriptedLink link;

    void SetUp() override {
        link.set_time_source(clock);
        reconnect();
    }

    // Connects and lets a new reader reach its first sleep, so that the next
    // step of the clock is its next pass.
    void reconnect() {
        ASSERT_TRUE(link.connect());
        ASSERT_TRUE(clock->wait_for_sleepers(1));
    }

    template <class F>
    static auto in_thread(F&& f) {
        return std::async(std::launch::async, std::forward<F>(f));
    }

    // Blocks until `n` callers sit in a reply wait (their start time is then fixed).
    void until_waiting(size_t n = 1) {
        ASSERT_TRUE(eventually([&] { return link.num_reply_waiters() == n; }));
    }

    // Moves the clock and lets the reader finish its pass.
    void step(std::chrono::nanoseconds d) { ASSERT_TRUE(clock->step(d)); }

    // A reply to every request: the request's id followed by `body`.
    void answer_with(bytes_t body) {
        link.set_responder([body](ScriptedLink& l, const bytes_t& request) {
            l.push_packet(concat({std::span(request).first(1), body}));
        });
    }
};

}  // namespace vorn::testing

// The helpers the test groups share: what a call raises, the lines of a text,
// the bytes of a text or of a list of values, a packet as the serial framing
// puts it on a link, and the simulated time of the calling sim thread. The
// firmware side of a simulated serial link is in link_endpoint.hpp beside it.
//
// Header-only and without a test framework, as the groups link different
// libraries: what a group does not call costs it nothing at link time.
//
// Threads: now_us and now_us_exact on a sim thread; the rest on any thread.
#pragma once

#include "comm/packet_handler.hpp"
#include "mock/thread_sim.hpp"

#include "app_utils/exception.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

using bytes_t = std::vector<std::byte>;

// --- what a call raises ----------------------------------------------------------------------------

// The message of an exception text: what follows its stack and position line,
// without the line break before it. A text without a position line is a
// message already.
inline std::string message_of_text(std::string_view text) {
    const std::string_view message = app_utils::stripTrace(text);
    const size_t start = message.find_first_not_of("\n ");
    return start == std::string_view::npos ? std::string() : std::string(message.substr(start));
}

// The message of what `f` raises, an app_utils::Exception or any
// std::exception; "(nothing raised)" when it returns.
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return message_of_text(e.what());
    }
    return "(nothing raised)";
}

// The whole text of what `f` raises, with an app_utils::Exception's stack and
// position line; "(nothing raised)" when it returns.
template <class F>
std::string what_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing raised)";
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// --- bytes and frames ---------------------------------------------------------------------------

// One byte per character.
inline bytes_t bytes_of(std::string_view text) {
    bytes_t out;
    for (const char c : text)
        out.push_back(static_cast<std::byte>(c));
    return out;
}

// One byte per value, as written: bytes_of({0x02, 0xE6}).
inline bytes_t bytes_of(std::initializer_list<int> values) {
    bytes_t out;
    for (const int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

// A packet handler that keeps every byte it sends.
struct FrameCollector : BufferedPacketHandler<512> {
    bytes_t bytes;
    void send_impl(const std::byte* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
};

// The packet as the device transports' own framing puts it on a link.
inline bytes_t framed(std::span<const std::byte> packet) {
    FrameCollector collector;
    collector.send_packet(packet.data(), packet.size());
    return collector.bytes;
}

// --- on a sim thread ------------------------------------------------------------------------------

// Simulated microseconds since the start of the calling sim thread's
// simulation, whole ones.
inline int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               ::mock::threads::ThreadSimulationContext::instance()->timeNow().time_since_epoch())
        .count();
}

// The same to the nanosecond, for periods that are no whole number of
// microseconds.
inline double now_us_exact() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   ::mock::threads::ThreadSimulationContext::instance()->timeNow().time_since_epoch())
                                   .count()) /
           1000.0;
}

}  // namespace vorn::testing

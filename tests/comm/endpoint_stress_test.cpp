#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "comm/support/eventually.hpp"
#include "comm/support/scripted_link.hpp"

using namespace vorn;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// A device that answers every request with its echo and one more byte, after
// a random delay. Replies of one identifier keep their request order (a device
// answers one kind of request in turn); replies of different identifiers pass
// each other.
class ShufflingDevice {
public:
    explicit ShufflingDevice(ScriptedLink& link) : link(link), worker([this](std::stop_token s) { run(s); }) {
        link.set_responder([this](ScriptedLink&, const bytes_t& request) { accept(request); });
    }
    ~ShufflingDevice() {
        link.set_responder({});
        worker.request_stop();
        cv.notify_all();
    }

private:
    using clock = std::chrono::steady_clock;

    void accept(const bytes_t& request) {
        std::lock_guard lock(mutex);
        const int id = std::to_integer<int>(request[0]);
        auto due = clock::now() + std::chrono::microseconds(rng() % 400);
        due = std::max(due, last_due[id]);
        last_due[id] = due;
        bytes_t reply = request;
        reply.push_back(std::byte{0xAA});
        pending.emplace(due, frame_of(reply));
        cv.notify_all();
    }

    void run(std::stop_token stop) {
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            if (pending.empty()) {
                cv.wait_for(lock, 5ms);
                continue;
            }
            const auto first = pending.begin();
            if (first->first > clock::now()) {
                cv.wait_until(lock, first->first);
                continue;
            }
            // Whatever is due goes out in one piece, split at a random point.
            bytes_t out;
            while (!pending.empty() && pending.begin()->first <= clock::now()) {
                out.insert(out.end(), pending.begin()->second.begin(), pending.begin()->second.end());
                pending.erase(pending.begin());
            }
            const size_t cut = rng() % (out.size() + 1);
            link.push_bytes(std::span(out).first(cut));
            link.push_bytes(std::span(out).subspan(cut));
        }
    }

    ScriptedLink& link;
    std::mutex mutex;
    std::condition_variable cv;
    std::mt19937 rng{12345};
    std::map<int, clock::time_point> last_due;
    std::multimap<clock::time_point, bytes_t> pending;
    std::jthread worker;
};

}  // namespace

TEST(EndpointStress, EveryCallerGetsItsOwnReplyOnce) {
    constexpr int threads = 8;
    constexpr int requests = 1000;
    ScriptedLink link;
    ShufflingDevice device(link);
    ASSERT_TRUE(link.connect());

    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::jthread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < requests; ++i) {
                // Every third request on the caller's own identifier, the rest
                // on two that all callers share.
                const unsigned id = i % 3 == 0 ? 0x20 + t : 0x10 + i % 2;
                const bytes_t request = bytes({id, unsigned(t), unsigned(i & 0xFF), unsigned(i >> 8)});
                try {
                    bytes_t expected = request;
                    expected.push_back(std::byte{0xAA});
                    if (link.send_bytes_wait_reply(request, 10000ms) != expected) ++wrong;
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    callers.clear();

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
    size_t received = 0;
    for (const auto& [id, count] : link.received_stats())
        received += count;
    EXPECT_EQ(received, size_t{threads} * requests);
    EXPECT_EQ(link.received_queues_size(), 0u) << "no reply was left over";
    EXPECT_TRUE(link.dropped_stats().empty());
}

TEST(EndpointStress, StatisticsAreCopiedAndResetWhileTheReaderCounts) {
    std::atomic<size_t> delivered{0};
    std::atomic<bool> last_seen{false};
    ScriptedLink link([&](AsyncPacketHandler::packet_view_t packet) {
        if (!packet.empty() && packet[0] == std::byte{0x32}) last_seen = true;
        ++delivered;
        return true;
    });
    ASSERT_TRUE(link.connect());
    // One packet and two bytes of noise before it, again and again.
    const bytes_t noisy = concat({bytes({0x55, 0x66}), frame_of(bytes({0x31, 1, 2, 3}))});

    std::atomic<bool> streaming{true};
    std::jthread device([&] {
        while (streaming) {
            link.push_bytes(noisy);
            std::this_thread::sleep_for(20us);
        }
    });
    std::jthread sender([&] {
        while (streaming) {
            link.send_bytes(bytes({0x40}));
            std::this_thread::sleep_for(20us);
        }
    });
    size_t copies = 0;
    while (delivered < 2000 || copies < 2000) {
        const auto stats = link.get_stats();
        EXPECT_LE(stats.rx_max_write_pos, link.get_rx_buffer_size());
        if (++copies % 10 == 0) link.reset_stats();
    }
    streaming = false;
    device.join();
    sender.join();

    // Quiet again: a reset holds, and the next packets are counted exactly.
    // The link reads in order, so once a last packet after the stream is
    // delivered, everything before it is read too, however late the reader
    // runs on a busy machine.
    link.push_packet(bytes({0x32}));
    ASSERT_TRUE(eventually([&] { return last_seen.load(); }));
    link.reset_stats();
    const auto zero = link.get_stats();
    for (const uint64_t counter : {zero.rx_max_write_pos, zero.num_resets_on_timeout, zero.num_out_of_space,
                                   zero.num_tx_packets, zero.num_rx_packets, zero.invalid_count})
        EXPECT_EQ(counter, 0u);
    const size_t before = delivered;
    for (int i = 0; i < 3; ++i)
        link.push_bytes(noisy);
    link.send_bytes(bytes({0x40}));
    ASSERT_TRUE(eventually([&] { return delivered == before + 3; }));
    const auto counted = link.get_stats();
    EXPECT_EQ(counted.num_rx_packets, 3u);
    EXPECT_EQ(counted.invalid_count, 6u);
    EXPECT_EQ(counted.num_tx_packets, 1u);
}

/*
 * Checks under load that concurrent callers of one link each get the reply to their own request.
 * Eight threads send 1000 requests each; the link hands them to the device's accept on the sending
 * thread, which queues a reply with a random due time. The device's worker pushes due replies back
 * as bytes for the endpoint to match to the waiting callers. The device keeps a reference to the
 * link, so the link must outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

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
    // The responder goes first, so later sends queue nothing more; the worker is joined
    // afterwards, when its std::jthread member is destroyed.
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
        // A reply is not due before the last one of its identifier: if that is due at 300 us, a
        // draw of 150 us becomes 300. Equal keys in a multimap keep insertion order, so request
        // order holds.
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
                // Stop and notify come without the mutex and may fall just before this wait; the 5
                // ms bound lets the loop see the stop anyway.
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
            // cut runs from 0 to the full size, so a frame may be split and either piece may be
            // empty.
            const size_t cut = rng() % (out.size() + 1);
            // The device's mutex is held while the link's is taken. accept cannot lock them the
            // other way round, because send_impl releases the link's mutex before calling it.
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
    // Declared last: the thread starts after the members it uses exist, and is joined before they
    // are destroyed.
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
                // An exception leaving the thread function would end the whole program, so it is
                // counted instead.
                try {
                    bytes_t expected = request;
                    expected.push_back(std::byte{0xAA});
                    if (link.send_bytes_wait_reply(request, 10000ms) != expected)
                        ++wrong;
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    // Destroying the jthreads joins them, so the counters below are final.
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

// The simulated serial pipe: order, counts, which additions wake a firmware
// reader, and plugging its reader thread.

#include "comm_test_device.hpp"

#include "mock/devices/mock_connection.hpp"
#include "mock/simulation_controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using vorn::testing::bytes_t;

// The pipe needs an owner to refer to; this one ignores what it is given, so the tests see the
// pipe's own behaviour alone.
struct NullOwner : DataHandler {
    void process_byte(std::byte) override {}
    void send_impl(const std::byte*, size_t) override {}
};

// A simulation whose firmware reads one pipe from a fiber and keeps a
// ticking main, so that simulated time moves while the reader waits.
class ReaderSim : public SimulationController {
public:
    // Keeps a reference only, so the pipe has to outlive the simulation; the tests declare it
    // first, which destroys it last.
    explicit ReaderSim(vorn::mock::MockConnection& pipe)
        : SimulationController([this] { main(); }, "reader"), pipe(pipe) {}
    // Ends the fiber while mutex and read still exist, and keeps a failing stop() from leaving the
    // destructor.
    ~ReaderSim() override {
        try {
            stop();
        } catch (...) {
        }
    }

    bytes_t got() const {
        std::lock_guard lock(mutex);
        return read;
    }

    // Counts the waits that came back, not the bytes read: one return may be followed by several
    // pops, or by none.
    std::atomic<int> wait_returns{0};

private:
    void main() {
        // The body captures nothing, so that it converts to a function pointer; the simulation
        // reaches it through the void* argument instead.
        chThdCreateStatic(
            nullptr, 0, NORMALPRIO,
            [](void* self) {
                auto* sim = static_cast<ReaderSim*>(self);
                for (;;) {
                    sim->pipe.wait_data_thread_local();
                    sim->wait_returns.fetch_add(1);
                    // Drains the pipe before waiting again, so bytes that piled up unannounced are
                    // read along with the span that ended the wait.
                    while (!sim->pipe.is_all_data_processed()) {
                        const std::byte b = sim->pipe.pop_data();
                        std::lock_guard lock(sim->mutex);
                        sim->read.push_back(b);
                    }
                }
            },
            this);
        for (;;)
            chThdSleepMilliseconds(1);
    }

    vorn::mock::MockConnection& pipe;
    mutable std::mutex mutex;
    bytes_t read;
};

// Gives 3, 10, 17, 24 and so on, wrapping at 256 (index 37 gives 262, stored as 6). As 7 is odd,
// values repeat only after 256 bytes, so a lost or swapped neighbour shows up in a comparison.
bytes_t sequence(size_t n) {
    bytes_t out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::byte>(i * 7 + 3);
    return out;
}

TEST(MockConnection, AThousandBytesOfOneSpanAreCountedAndPoppedInOrder) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner);
    const bytes_t data = sequence(1000);
    pipe.add_data(data);
    EXPECT_EQ(pipe.available_data(), 1000u);
    EXPECT_FALSE(pipe.is_all_data_processed());
    bytes_t popped;
    while (!pipe.is_all_data_processed())
        popped.push_back(pipe.pop_data());
    EXPECT_EQ(popped, data);
    EXPECT_EQ(&pipe.get_owner(), &owner);
}

TEST(MockConnection, BulkPopTakesAtMostTheBufferOldestFirst) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner);
    const bytes_t data = sequence(5);
    pipe.add_data(data);
    bytes_t buffer(3);
    EXPECT_EQ(pipe.pop_data(buffer), 3u);
    EXPECT_EQ(buffer, bytes_t(data.begin(), data.begin() + 3));
    buffer.assign(8, std::byte{0});
    // Two of the five bytes are left for a buffer of eight. On an empty pipe the bulk form then
    // returns 0, while the form that returns a byte has nothing to give and throws.
    EXPECT_EQ(pipe.pop_data(buffer), 2u);
    EXPECT_EQ(pipe.pop_data(buffer), 0u);
    EXPECT_THROW(pipe.pop_data(), std::exception);
}

TEST(MockConnection, SingleBytesWakeNoReaderUntilASpanArrivesAndAllAreReadInOrder) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner);
    ReaderSim sim(pipe);
    // Lets the fiber reach its wait while the pipe is still empty; with bytes already queued the
    // wait would return at once and prove nothing about waking.
    sim.run(2ms);
    EXPECT_EQ(sim.wait_returns.load(), 0);

    pipe.add_data(std::byte{1});
    pipe.add_data(std::byte{2});
    sim.run(2ms);
    EXPECT_EQ(sim.wait_returns.load(), 0);

    pipe.add_data(bytes_t{std::byte{3}, std::byte{4}});
    sim.run(2ms);
    EXPECT_EQ(sim.wait_returns.load(), 1);
    EXPECT_EQ(sim.got(), (bytes_t{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}));
}

TEST(MockConnection, AnEmptySpanWakesTheReaderWhichWaitsAgain) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner);
    ReaderSim sim(pipe);
    sim.run(2ms);
    // The count stays at 0 below because the wait itself goes on when it finds no bytes; the span
    // of one byte that follows shows that the reader can still be woken.
    pipe.add_data(bytes_t{});
    sim.run(2ms);
    EXPECT_EQ(sim.wait_returns.load(), 0);
    pipe.add_data(bytes_t{std::byte{9}});
    sim.run(2ms);
    EXPECT_EQ(sim.wait_returns.load(), 1);
    EXPECT_EQ(sim.got(), bytes_t{std::byte{9}});
}

TEST(MockConnection, WakeReaderEndsAWaitWithoutBytes) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner);
    ReaderSim sim(pipe);
    sim.run(2ms);
    // Unlike an empty span, this makes the wait return, so the count rises although nothing was
    // read.
    pipe.wake_reader();
    sim.run(2ms);
    EXPECT_EQ(sim.wait_returns.load(), 1);
    EXPECT_TRUE(sim.got().empty());
    // One wake ends one wait.
    sim.run(2ms);
    EXPECT_EQ(sim.wait_returns.load(), 1);
}

TEST(MockConnection, AWaitOnQueuedBytesReturnsAtOnceAlsoAfterReset) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner);
    pipe.add_data(sequence(3));
    pipe.reset();
    EXPECT_EQ(pipe.available_data(), 3u);
    pipe.wait_data_thread_local();  // a plain thread: would block if it waited
    EXPECT_EQ(pipe.pop_data(), sequence(3)[0]);
}

TEST(MockConnection, HostWritesTakeWholePiecesWhileThereIsRoom) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner, 10);
    // With a capacity of 10, eight bytes fit; three more would make 11, so the next write takes
    // none of them.
    EXPECT_EQ(pipe.add_data(sequence(8)), 8u);
    EXPECT_EQ(pipe.add_data(sequence(3)), 0u);  // no half frames: all or nothing
    EXPECT_EQ(pipe.available_data(), 8u);
    // The deadline has already come, so this only asks whether 3 bytes fit now; 2 are free.
    EXPECT_FALSE(pipe.wait_for_room(3, std::chrono::steady_clock::now()));
    bytes_t two(2);
    pipe.pop_data(two);
    EXPECT_EQ(pipe.add_data(sequence(2)), 2u);
    // A write beyond the capacity goes in capacity-sized pieces as the reader makes room.
    bytes_t all(10);
    pipe.pop_data(all);
    // The pipe is empty again, and of the 25 bytes one full capacity is taken. The return value
    // tells the writer where to go on: 15 bytes are still to be sent.
    EXPECT_EQ(pipe.add_data(sequence(25)), 10u);
    EXPECT_EQ(pipe.available_data(), 10u);
}

TEST(MockConnection, AWaitingWriterWakesOnceTheReaderMadeRoomOrWhenWokenWithout) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner, 100);
    ASSERT_EQ(pipe.add_data(sequence(100)), 100u);
    // Far enough away that the deadline does not decide the result: true has to come from room,
    // false from a wake.
    const auto far = std::chrono::steady_clock::now() + 60s;
    std::atomic<int> result{-1};
    std::thread writer([&] { result.store(pipe.wait_for_room(40, far) ? 1 : 0); });
    bytes_t some(30);
    pipe.pop_data(some);  // 70 queued: no room for 40 yet
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result.load(), -1);
    // Leaves 40 queued and 60 free, enough for the 40 the writer waits for.
    pipe.pop_data(some);
    writer.join();
    EXPECT_EQ(result.load(), 1);

    // Fills the pipe to 100 again, so the second writer finds no room and can only be ended by the
    // wake.
    ASSERT_EQ(pipe.add_data(sequence(60)), 60u);
    result.store(-1);
    std::thread woken([&] { result.store(pipe.wait_for_room(40, far) ? 1 : 0); });
    while (result.load() == -1) {  // a wake before the wait began ends nothing
        pipe.wake_writers();
        std::this_thread::sleep_for(1ms);
    }
    woken.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(MockConnection, FirmwareOutputBeyondTheCapacityIsDroppedAndCounted) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner, 4);
    // Added one at a time, bytes 0 to 3 fill the pipe and 4 to 9 are dropped.
    for (int i = 0; i < 10; ++i)
        pipe.add_data(static_cast<std::byte>(i));
    EXPECT_EQ(pipe.available_data(), 4u);
    EXPECT_EQ(pipe.dropped_bytes(), 6u);
    EXPECT_EQ(pipe.pop_data(), std::byte{0});  // the oldest stay: what a real link lost is the newest
}

TEST(MockConnection, ClearingLeavesAReaderThatTakesByteByByteNothingToTake) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner);
    pipe.add_data(sequence(5));
    // Starts with a value other than the first byte of the sequence, 3, so the check after the pop
    // shows that b was written.
    std::byte b{0x77};
    ASSERT_TRUE(pipe.pop_data(b));
    EXPECT_EQ(b, sequence(5)[0]);
    EXPECT_EQ(pipe.clear(), 4u);
    // A failed pop leaves its argument alone: b still holds the 3 from the pop before.
    EXPECT_FALSE(pipe.pop_data(b));
    EXPECT_EQ(b, sequence(5)[0]);
}

TEST(MockConnection, PlugAndUnplugWithoutAReaderDoNothing) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner);
    pipe.on_plug();
    pipe.on_unplug();
    EXPECT_EQ(pipe.get_reader_thread(), nullptr);
}

TEST(MockConnection, PlugRunsTheReaderAtOnceAndUnplugPutsItToSleep) {
    NullOwner owner;
    vorn::mock::MockConnection pipe(owner);
    TestReaderThread reader([] {});
    pipe.set_reader_thread(&reader);
    // Set by hand, so that the last check can tell a flag that was cleared from one that was never
    // set.
    reader.armed = true;
    pipe.on_unplug();
    EXPECT_EQ(reader.period_ticks, vorn::mock::MockConnection::sleep_until_signalled);
    // Not running yet: no thread to signal, but the loop finds the period.
    pipe.on_plug();
    // A period of 0 leaves the loop nothing to wait for, so its next pass comes at once.
    EXPECT_EQ(reader.period_ticks, 0u);
    EXPECT_FALSE(reader.armed);
}

}  // namespace

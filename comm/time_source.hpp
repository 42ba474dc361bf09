#pragma once
// The clock of the host endpoint. The endpoint never reads the system clock or
// sleeps by itself: it asks its time source, so that a simulation can replace
// the real clock with its own and every wait and time-out of a link then runs
// in simulated time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn {

class TimeSourceInterface {
public:
    using clock = std::chrono::system_clock;
    using time_point = std::chrono::time_point<clock, std::chrono::nanoseconds>;
    using microseconds = std::chrono::microseconds;

    // The clock's present time; never runs backwards.
    virtual time_point time_now() const = 0;
    // Blocks the caller for that much of the clock's time.
    virtual void sleep_for(microseconds duration) const = 0;
    // Blocks for at most that much of the clock's time; may return earlier when
    // woken with `stop` true. Returns stop() evaluated at the end.
    virtual bool sleep_for(microseconds duration, const std::function<bool()>& stop) const = 0;
    virtual void sleep_until(time_point deadline) const = 0;
    virtual bool sleep_until(time_point deadline, const std::function<bool()>& stop) const = 0;
    // Wakes every thread sleeping on this clock so that it re-checks its stop
    // predicate.
    virtual void notify_waiting_threads() const = 0;
    // How often the clock began a run of its own: a simulation's fresh start may set
    // its clock back, and its reboot begins a run where the clock stands. Counted once
    // the run's clock is in place, so a reading taken after the count is of that run.
    // 0 for a clock that never starts again.
    virtual uint64_t runs() const { return 0; }
    virtual ~TimeSourceInterface() = default;
};

// The real clock. Stateless: one instance may serve any number of threads.
// It never wakes early: a sleep with a stop predicate lasts its whole length.
class TimeSource : public TimeSourceInterface {
public:
    time_point time_now() const override;
    void sleep_for(microseconds duration) const override;
    bool sleep_for(microseconds duration, const std::function<bool()>& stop) const override;
    void sleep_until(time_point deadline) const override;
    bool sleep_until(time_point deadline, const std::function<bool()>& stop) const override;
    void notify_waiting_threads() const override {}
};

// One time line over a clock that may be replaced (a switch of pacing moves a host
// between the real clock and a simulation's) or begin a run of its own (a simulation's
// fresh start may set its clock back): the line goes on from where it stood and never
// goes back, so what a host keeps against it (a heartbeat's last beat, a wait's expiry)
// goes on too. Between such events it is the clock plus one offset, so it never runs
// ahead of the clock it follows.
//
// The clock is read under the line's lock: readings reach the line in the order they were
// taken, so one that is older than the last is the clock gone back, not a thread that took
// its reading earlier and came later. A new run is known from the clock's count of runs;
// a clock that went back without a new run (the real clock, set back) is followed on from
// where the line stands as well.
// Threads: any; guarded by its own mutex, under which the clock is read (a clock's
// time_now and runs take no lock of a caller).
class ContinuousTime {
public:
    using time_point = TimeSourceInterface::time_point;
    // The line's time now on `clock`.
    time_point now(const TimeSourceInterface& clock);
    // The line starts again at the next reading, on that reading.
    void restart();

private:
    std::mutex mutex;
    bool started = false;
    const TimeSourceInterface* last_clock = nullptr;
    uint64_t last_run = 0;
    time_point last_reading{};
    time_point last{};
    std::chrono::nanoseconds offset{0};
};

// The clocks of the devices behind a link, when they keep time of their own: the
// simulated set-up behind a mock port. Such devices may stand behind the endpoint's
// clock: a set-up paced to real time falls behind it whenever its threads get no
// processor, and one device of a set-up may lag the others and then catch up. The
// endpoint lets a time-out pass only once the devices, too, have let it pass
// (packet_handler_async.hpp).
//
// Threads: any thread, without a lock of the caller's held; an implementation guards
// itself.
class DeviceClocksInterface {
public:
    // One device's time, named by an identity of the device (its address).
    struct device_time_t {
        const void* device = nullptr;
        std::chrono::nanoseconds time{0};
        // How often the device started (a reset, a reboot): a fresh start need not set its
        // clock back (a paced member takes up its set-up's time), so a changed count is
        // what says that whatever it was asked before went with its run.
        uint64_t run = 0;
        // Where on its clock the present run began.
        std::chrono::nanoseconds run_began{0};
    };
    using reading_t = std::vector<device_time_t>;

    // Replaces `out` with the clocks of the devices that run at this moment. A paused or
    // stopped device is left out: no wait is held up by it.
    virtual void read(reading_t& out) const = 0;
    // Why the devices stand still, for the error of a wait that only the real-time guard
    // ended ("the simulated set-up waits on paused device a1"); empty when nothing is
    // known.
    virtual std::string stall_reason() const = 0;
    // The most devices that a request and its reply pass in turn (a gateway, its actuator,
    // the gateway again: 3), each on its own clock.
    virtual unsigned hops() const = 0;
    // The devices were taken down for good (the set-up ended as its last holder let go):
    // a link lost with them went with the set-up, not to a fault.
    virtual bool taken_down() const { return false; }
    // The clock the host follows at this moment: a simulated set-up that keeps time of
    // its own (not paced) is the host's clock, a paced one leaves the host on the real
    // clock. Read again at every use, so a switch of pacing takes the host along; null
    // when the devices do not say (the host keeps the clock it was given).
    virtual std::shared_ptr<const TimeSourceInterface> host_clock() const { return nullptr; }
    virtual ~DeviceClocksInterface() = default;

    // The least time that a device of both readings moved on from `earlier` to `later`
    // (negative when a reading is older than `earlier`); nanoseconds::max() when the
    // readings have no device in common.
    static std::chrono::nanoseconds least_progress(const reading_t& earlier, const reading_t& later);
};

}  // namespace vorn

// The wrappers of every long-lived firmware activity: one RTOS thread each,
// whose loop body a subclass supplies (run_inside_loop).
//
// - PeriodicThread: runs the body, then sleeps `period` (so its real period is
//   the period plus the body's time).
// - HybridThread: runs the body when its thread is signalled or when
//   `period_ticks` (10 kHz system ticks; all ones: no periodic wake-up) have
//   passed since the last pass.
// - EventDrivenThread: runs the body each time its thread is signalled.
//
// Threads: the objects are thread-local objects of one device and are started,
// stopped and run by its firmware fibers, which switch only where they block,
// so the plain flags need no lock; wake-ups are signalled under the RTOS
// system lock. A loop that ends releases its RTOS thread and clears `thread`;
// an exception escaping a body ends the device's simulation run with it.
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"

#include <cstdint>

class LoopingThread {
public:
    LoopingThread(const LoopingThread&) = delete;
    LoopingThread& operator=(const LoopingThread&) = delete;

    // Nothing when running; else creates the thread at `prio`. After a stop
    // without waiting, a loop that has not ended yet runs on as the thread.
    virtual void start(int prio);
    // Ends the loop after its current pass; with `wait` the caller blocks
    // until the thread has released itself.
    virtual void stop(bool wait);
    virtual void run_loop() = 0;
    virtual void run_inside_loop() = 0;

    // The thread entry: runs run_loop of the object given as argument.
    static void run(void* self);

    bool is_running() const { return running; }
    thread_t* get_thread() const { return thread; }
    const char* get_name() const { return name; }

    const char* name;
    void* working_area = nullptr;  // not used by this build
    uint64_t working_area_size = 8;
    thread_t* thread = nullptr;
    bool running = false;

protected:
    explicit LoopingThread(const char* thread_name) : name(thread_name) {}
    // Thread objects live as long as their device; never deleted through a base.
    ~LoopingThread() = default;

    // Waits in 1 ms steps until the loop has released its thread.
    void wait_until_released();
    // The loop's end: the thread is released and forgotten.
    void release();
};

class PeriodicThread : public LoopingThread {
public:
    void run_loop() override;

    int64_t period;  // microseconds

protected:
    PeriodicThread(const char* thread_name, int64_t period_us) : LoopingThread(thread_name), period(period_us) {}
    ~PeriodicThread() = default;
};

class HybridThread : public LoopingThread {
public:
    static constexpr uint32_t no_period = 0xFFFFFFFF;

    void start(int prio) override;
    void stop(bool wait) override;
    void run_loop() override;

    uint32_t period_ticks;
    // A wait precedes the next pass; cleared by a stop.
    bool armed = false;

protected:
    HybridThread(const char* thread_name, uint32_t ticks) : LoopingThread(thread_name), period_ticks(ticks) {}
    ~HybridThread() = default;
};

class EventDrivenThread : public LoopingThread {
public:
    void stop(bool wait) override;
    void run_loop() override;

protected:
    explicit EventDrivenThread(const char* thread_name) : LoopingThread(thread_name) {}
    ~EventDrivenThread() = default;
};

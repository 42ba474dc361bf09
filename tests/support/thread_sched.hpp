// How long the machine held this process's threads back, by the kernel's own count,
// and how far simulations fell behind real time meanwhile.
//
// A check that needs its devices at real time cannot be made while the machine holds
// them back; the test then skips and names what it measured. A lag alone says nothing
// of its cause (a device late by a fault of its own is just as late), so a lag excuses a
// check only as far as a measured hold covers it: for each thread,
// /proc/self/task/<tid>/schedstat gives the time it waited, runnable, for a processor;
// and a thread that only sleeps a millisecond at a time and reads a few atomics is late
// by nothing but the machine, which also tells of a process stopped whole (a debugger,
// SIGSTOP), a hold the kernel does not count as a wait.
//
// Header-only and without a test framework, as helpers.hpp beside it.
//
// Threads: thread_waits_t on any thread. A lag_watch_t samples on a thread of its own
// from its construction to stop(); its results are read after stop(), on the thread
// that made it.
#pragma once

#include "mock/simulation_controller.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::testing {

// Of every thread of the process, the time it has run and the time it has waited
// runnable for a processor.
class thread_waits_t {
public:
    static thread_waits_t now() {
        thread_waits_t waits;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::ifstream stat(task.path() / "schedstat");
            int64_t running_ns = 0;
            int64_t waiting_ns = 0;
            if (stat >> running_ns >> waiting_ns)
                waits.times_[task.path().filename().string()] = {running_ns, waiting_ns};
        }
        return waits;
    }

    // The most that any one thread waited since `before`; a thread that came since
    // counts all its wait. The `busiest_left_out` threads that ran the most meanwhile do
    // not count: the threads of simulations that run as fast as they compute, which a
    // wait only slows. 0 where the kernel keeps no counts.
    std::chrono::microseconds most_since(const thread_waits_t& before, size_t busiest_left_out = 0) const {
        std::vector<std::pair<int64_t, int64_t>> spans;  // ran, waited
        for (const auto& [tid, times] : times_) {
            const auto was = before.times_.find(tid);
            const times_t since = was == before.times_.end() ? times_t{} : was->second;
            spans.emplace_back(times.ran_ns - since.ran_ns, times.waited_ns - since.waited_ns);
        }
        std::sort(spans.begin(), spans.end(), std::greater<>());
        int64_t most = 0;
        for (size_t i = std::min(busiest_left_out, spans.size()); i < spans.size(); ++i)
            most = std::max(most, spans[i].second);
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(most));
    }

private:
    struct times_t {
        int64_t ran_ns = 0;
        int64_t waited_ns = 0;
    };
    std::map<std::string, times_t> times_;  // by thread id
};

// The text of a duration in whole milliseconds, for skip reasons.
inline std::string ms_text(std::chrono::microseconds d) { return std::to_string(d.count() / 1000) + " ms"; }

// Why a check that allows a simulation `allowed` behind real time cannot be made: a lag
// of `behind` that the machine's hold `held` covers beyond the allowance. nullopt: the
// check can be made (no lag beyond the allowance, or one the machine does not account
// for, which the check is then to catch).
inline std::optional<std::string> held_back(std::chrono::microseconds behind, std::chrono::microseconds held,
                                            std::chrono::microseconds allowed) {
    if (behind < allowed || held < behind - allowed) return std::nullopt;
    return "the machine held the simulation back: it was " + ms_text(behind) + " behind real time, where " +
           ms_text(allowed) + " is allowed, and a thread of the process was held back " + ms_text(held);
}

// Samples, every millisecond, the most any of a set of simulations is behind real time,
// and counts how long the machine held the process's threads back over that span. A
// paced simulation that sleeps until the wall clock reaches its step's end is not behind:
// the lag is real time past the end of the step it takes (its committed time).
class lag_watch_t {
public:
    explicit lag_watch_t(std::vector<const SimulationController*> simulations)
        : simulations_(std::move(simulations)), sampler_([this] { sample(); }) {}
    ~lag_watch_t() { stop(); }
    lag_watch_t(const lag_watch_t&) = delete;
    lag_watch_t& operator=(const lag_watch_t&) = delete;

    void stop() {
        if (!sampler_.joinable()) return;
        done_ = true;
        sampler_.join();
        // A lag the span began with built up before it: the threads' waits over their lives.
        held_ = std::max(thread_waits_t::now().most_since(thread_waits_t{}), unwatched_);
    }

    // The largest lag a sample saw.
    std::chrono::microseconds most_behind() const { return most_behind_; }
    // The longest time between two samples: a lag that came and went within it is unseen.
    std::chrono::microseconds longest_unwatched() const { return longest_unwatched_; }
    // The watch's own delays beyond a period, in all: how long the machine held it back.
    std::chrono::microseconds unwatched() const { return unwatched_; }
    // The most the machine held one thread of the process back, in all: the longest any
    // waited for a processor in its life, or the watch's own delays over the span.
    std::chrono::microseconds held() const { return held_; }
    // What the check of a span that allows a lag of `allowed`, and holds of the whole
    // process of `allowed_in_all` together, must skip for, if anything: a lag that the
    // machine's hold covers, or the watch itself held back longer than either, so that
    // such a lag, or such holds, may have come and gone unseen.
    std::optional<std::string> too_busy(std::chrono::microseconds allowed,
                                        std::chrono::microseconds allowed_in_all) const {
        if (longest_unwatched_ - period >= allowed || unwatched_ >= allowed_in_all) {
            return "the machine held the watch of the lag back " + ms_text(unwatched_) + " in all, up to " +
                   ms_text(longest_unwatched_) + " without a sample, where a lag of " + ms_text(allowed) +
                   " and holds of " + ms_text(allowed_in_all) + " in all are allowed";
        }
        return held_back(most_behind_, held_, allowed);
    }
    std::string summary() const {
        return "simulations at most " + ms_text(most_behind_) + " behind real time (" + ms_text(longest_unwatched_) +
               " at most between samples, " + ms_text(unwatched_) + " without in all; a thread held back " +
               ms_text(held_) + ")";
    }

    static constexpr std::chrono::microseconds period{1000};

private:
    void sample() {
        auto last = std::chrono::steady_clock::now();
        while (!done_) {
            for (const SimulationController* simulation : simulations_)
                most_behind_ = std::max(most_behind_, simulation->real_time() - std::max(simulation->committed_time(),
                                                                                         simulation->simulated_time()));
            const auto now = std::chrono::steady_clock::now();
            const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last);
            longest_unwatched_ = std::max(longest_unwatched_, gap);
            // A sleep's usual overshoot is no hold.
            if (gap > 2 * period) unwatched_ += gap - period;
            last = now;
            std::this_thread::sleep_for(period);
        }
    }

    const std::vector<const SimulationController*> simulations_;
    std::atomic<bool> done_{false};
    // Written by the sampler, read after it ended.
    std::chrono::microseconds most_behind_{0};
    std::chrono::microseconds longest_unwatched_{0};
    std::chrono::microseconds unwatched_{0};
    std::chrono::microseconds held_{0};
    std::thread sampler_;  // last: it starts once everything above is made
};

}  // namespace vorn::testing

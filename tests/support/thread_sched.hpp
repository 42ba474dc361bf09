// How long the machine held this process's threads back, by the kernel's own count, and the
// one rule by which a test may put a shortfall down to it.
//
// A check that needs its devices at real time, or its host in time, cannot be made while the
// machine holds them back; the test then skips and names what it measured. A shortfall alone
// (a lag, a late reply, a feed below its rate) says nothing of its cause: a device that stands
// still by itself is just as far behind. So a shortfall is the machine's only as far as the
// hold measured over the stretch it built up in covers it, beyond what the check allows
// anyway (judge()); one that the hold does not cover is the code's, and the check is made.
//
// What counts as the hold of a stretch (hold_sampler_t::held):
//   - the time threads waited, runnable, for a processor: the second field of
//     /proc/self/task/<tid>/schedstat. A device of a set-up that paces itself apart is held
//     back by its own sim thread's waits and, through what it shares, by one other thread's:
//     its sim thread's wait and the longest of any other thread count. Members in lock-step
//     (a member paced while still linked waits for its partners) hold each other in turn:
//     the waits of every sim thread of the set-up add up, and one other's besides. A host
//     thread is held back by its own wait and by another host thread's (the reader it waits
//     on): the two longest of the host's threads;
//   - the time the process stood whole (SIGSTOP, a debugger), which the kernel counts as no
//     wait: the sampler's own delays between the starts of its looks, less what it waited and
//     ran itself.
// The kernel adds a thread's wait to its count only once the thread gets a processor, so a
// stretch's hold is read from a look after its end, when what was held back has run again.
//
// The set-up's threads are found by a task that each device's sim thread runs once per start
// of its firmware (SimulationController::inject_custom_task_ll): it reads its thread id.
//
// Header-only and without a test framework, as helpers.hpp beside it.
//
// Threads: judge() and thread_waits_t on any thread. A hold_sampler_t looks on a thread of its
// own from its construction to stop(); its queries may come from any thread meanwhile.
#pragma once

#include "mock/simulation_controller.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn::testing {

// A duration in milliseconds to a tenth, for reasons and failures.
inline std::string ms_text(std::chrono::microseconds d) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << static_cast<double>(d.count()) / 1000.0 << " ms";
    return out.str();
}

// What the kernel counted of a thread: the time it ran and the time it waited, runnable, for
// a processor.
struct sched_times_t {
    int64_t ran_ns = 0;
    int64_t waited_ns = 0;
};

// One look at every thread of the process.
class thread_waits_t {
public:
    using times_t = std::map<int, sched_times_t>;  // by thread id

    thread_waits_t() = default;  // before any thread ran
    explicit thread_waits_t(times_t times) : times_(std::move(times)) {}

    static thread_waits_t now() {
        times_t times;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            int tid = 0;
            try {
                tid = std::stoi(task.path().filename().string());
            } catch (const std::exception&) {
                continue;
            }
            if (const auto read = read_times(task.path() / "schedstat")) times[tid] = *read;
        }
        return thread_waits_t(std::move(times));
    }
    // The calling thread's.
    static sched_times_t own() { return read_times("/proc/thread-self/schedstat").value_or(sched_times_t{}); }

    // How much each thread's wait grew since `before`; a thread that came since counts its
    // whole wait.
    std::map<int, int64_t> waits_since(const thread_waits_t& before) const {
        std::map<int, int64_t> grown;
        for (const auto& [tid, times] : times_) {
            const auto was = before.times_.find(tid);
            grown[tid] = times.waited_ns - (was == before.times_.end() ? 0 : was->second.waited_ns);
        }
        return grown;
    }

private:
    static std::optional<sched_times_t> read_times(const std::filesystem::path& path) {
        std::ifstream stat(path);
        sched_times_t times;
        if (stat >> times.ran_ns >> times.waited_ns) return times;
        return std::nullopt;
    }

    times_t times_;
};

// What held a stretch back, measured.
struct hold_t {
    std::chrono::microseconds waited{0};    // threads waiting for a processor, as they count (see held_by)
    std::chrono::microseconds stopped{0};   // the process standing whole
    std::chrono::microseconds by_other{0};  // of `waited`, the one other thread's
    std::chrono::microseconds total() const { return waited + stopped; }
    std::string text() const {
        return ms_text(total()) + " (" + ms_text(waited) + " waiting for a processor, " + ms_text(by_other) +
               " of them another thread's; " + ms_text(stopped) + " stopped whole)";
    }
};

// Whom a shortfall may be put down to: the threads of a set-up that paces itself apart, of
// one in lock-step, or of the host.
enum class held_t { paced_apart, lock_step, host };

// The waits of a stretch that may hold back what `whom` names, from each thread's growth of
// its wait over it. `threads`: paced apart, the device's own sim threads (one a start of its
// firmware); in lock-step, every sim thread of the set-up; for the host, the set-up's, which
// are not the host's. Empty when not known: then any thread may be the one held back.
inline std::pair<std::chrono::microseconds, std::chrono::microseconds> held_by_parts(
    const std::map<int, int64_t>& grown, const std::set<int>& threads, held_t whom) {
    const std::set<int>& set_up = threads;
    // Not knowing the set-up's threads, any thread may be one; nor whether they hold each
    // other in turn.
    if (set_up.empty() && whom == held_t::lock_step) whom = held_t::paced_apart;
    const auto in_group = [&](int tid) {
        if (whom == held_t::host) return set_up.count(tid) == 0;
        return set_up.empty() || set_up.count(tid) != 0;
    };
    int64_t first = 0;
    int first_tid = -1;
    for (const auto& [tid, wait] : grown) {
        if (!in_group(tid)) continue;
        if (whom == held_t::lock_step) {
            first += wait;
        } else if (wait > first) {
            first = wait;
            first_tid = tid;
        }
    }
    // And one other thread that what was held back may have waited on: any other thread
    // for a device, another host thread for the host.
    int64_t other = 0;
    for (const auto& [tid, wait] : grown) {
        const bool counted = whom == held_t::lock_step ? in_group(tid) : tid == first_tid;
        if (counted || (whom == held_t::host && !in_group(tid))) continue;
        other = std::max(other, wait);
    }
    const auto us = [](int64_t ns) {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ns));
    };
    return {us(first), us(other)};
}
// Both together: the hold's wait.
inline std::chrono::microseconds held_by(const std::map<int, int64_t>& grown, const std::set<int>& threads,
                                         held_t whom) {
    const auto [first, other] = held_by_parts(grown, threads, whom);
    return first + other;
}

// How long a look of a sampler with `period` between looks found the process stopped whole:
// the time since the start of its last look beyond the period, the sleep's usual overshoot,
// and what the sampler itself waited for a processor and ran meanwhile. From the look's
// start, not its end: a stop that comes while the sampler looks is in the next gap.
inline std::chrono::microseconds stopped_in_gap(std::chrono::microseconds since_last_look_began,
                                                std::chrono::microseconds period, const sched_times_t& own_before,
                                                const sched_times_t& own_after) {
    const auto own = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(
        (own_after.waited_ns - own_before.waited_ns) + (own_after.ran_ns - own_before.ran_ns)));
    const auto unexplained = since_last_look_began - period - own;
    return unexplained > period ? unexplained : std::chrono::microseconds{0};
}

// The verdict of the one rule.
struct judgement_t {
    enum kind_t {
        within,     // no shortfall beyond what is allowed: the check is made
        held_back,  // the measured hold covers the shortfall: the check is skipped, for `reason`
        by_itself,  // a shortfall the hold does not cover: the check is made, and fails
    };
    kind_t kind = within;
    std::string reason;
    std::chrono::microseconds shortfall{0};
    bool excused() const { return kind == held_back; }
};

// The one rule: `what` fell `shortfall` short (of real time, or of the time a count or a
// reply needed), where `allowed` is allowed; it is the machine's only as far as `held`,
// measured over the stretch it built up in, covers it. `rate`: how fast the clock the
// shortfall is counted on ran against the wall meanwhile (an unpaced set-up's time runs many
// times real time, so a host held back misses that many times its hold).
inline judgement_t judge(std::string_view what, std::chrono::microseconds shortfall, std::chrono::microseconds allowed,
                         const hold_t& held, double rate = 1.0) {
    judgement_t verdict;
    verdict.shortfall = shortfall;
    if (shortfall <= allowed) return verdict;
    const auto covered = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::duration<double, std::micro>(static_cast<double>(held.total().count()) * rate));
    std::ostringstream text;
    text << what << " " << ms_text(shortfall) << ", where " << ms_text(allowed)
         << " is allowed; the machine held it back " << held.text();
    if (rate != 1.0) {
        text.precision(1);
        text << std::fixed << " while its clock ran " << rate << " times real time";
    }
    verdict.kind = shortfall <= allowed + covered ? judgement_t::held_back : judgement_t::by_itself;
    verdict.reason = text.str();
    return verdict;
}

// Of several judgements, what the check must do: fail for the worst shortfall no hold covers,
// else skip for the largest one a hold covers, else nothing.
inline judgement_t worst_of(const std::vector<judgement_t>& verdicts) {
    judgement_t worst;
    for (const judgement_t& v : verdicts) {
        if (v.kind > worst.kind || (v.kind == worst.kind && v.shortfall > worst.shortfall)) worst = v;
    }
    return worst;
}

// A look at how far a device was behind real time: nullopt while it was not paced.
struct lag_look_t {
    std::chrono::steady_clock::time_point at;
    std::optional<std::chrono::microseconds> lag;
    bool lock_step = false;  // paced, but still linked with partners it waits for
};

// The stretches in which a device fell behind real time: from its last look at or ahead of
// real time to its first one again (or the last look). Those with a look behind within
// [from, to] only, with the most it was behind there: a lag outside the span is not the
// span's, but the hold of the whole stretch may cover a lag within it.
struct stretch_t {
    std::chrono::steady_clock::time_point from, to;
    std::chrono::microseconds most{0};
    bool from_first_look = false;  // it was behind from the first look on
    bool lock_step = false;        // in lock-step at a look of it
};
inline std::vector<stretch_t> stretches_behind(const std::vector<lag_look_t>& looks,
                                               std::chrono::steady_clock::time_point from,
                                               std::chrono::steady_clock::time_point to) {
    std::vector<stretch_t> found;
    std::optional<stretch_t> open;
    bool seen_in_span = false;
    std::chrono::steady_clock::time_point last_kept{};
    bool any = false;
    const auto close = [&](std::chrono::steady_clock::time_point at) {
        open->to = at;
        if (seen_in_span) found.push_back(*open);
        open.reset();
        seen_in_span = false;
    };
    for (const lag_look_t& look : looks) {
        const bool behind = look.lag && look.lag->count() > 0;
        if (behind) {
            if (!open) open = stretch_t{any ? last_kept : look.at, look.at, std::chrono::microseconds{0}, !any};
            open->lock_step = open->lock_step || look.lock_step;
            if (look.at >= from && look.at <= to) {
                open->most = std::max(open->most, *look.lag);
                seen_in_span = true;
            }
        } else {
            if (open) close(look.at);
            last_kept = look.at;
        }
        any = true;
    }
    if (open) close(looks.back().at);
    return found;
}

// Looks every millisecond at how far each of a set-up's paced devices is behind real time
// (real time past the end of the step it takes: a device asleep until the wall clock reaches
// its step's end is not behind), at the set-up's time (`clock`, when given), and every five
// at the kernel's counts of every thread; and finds the set-up's threads. From the looks it
// judges a lag, a late host or a count by the one rule, over any span of wall time.
class hold_sampler_t {
public:
    using wall_clock = std::chrono::steady_clock;
    using clock_t = std::function<std::chrono::microseconds()>;
    static constexpr std::chrono::microseconds period{1000};
    static constexpr int looks_per_count = 5;

    explicit hold_sampler_t(std::vector<SimulationController*> devices, clock_t clock = {})
        : devices_(std::move(devices)),
          clock_(std::move(clock)),
          lags_(devices_.size()),
          // The first count, before the looks begin: a span from here on counts from it.
          counts_{count_t{wall_clock::now(), this->clock(), thread_waits_t::now()}},
          threads_of_(devices_.size()),
          starts_seen_(devices_.size(), 0),
          found_(devices_.size()),
          thread_([this] { look(); }) {}
    ~hold_sampler_t() { stop(); }
    hold_sampler_t(const hold_sampler_t&) = delete;
    hold_sampler_t& operator=(const hold_sampler_t&) = delete;

    // Ends the looks with one last count of the threads, after what the last looks saw.
    void stop() {
        if (!thread_.joinable()) return;
        done_ = true;
        thread_.join();
        count_t last{wall_clock::now(), clock(), thread_waits_t::now()};
        std::lock_guard lock(mutex_);
        counts_.push_back(std::move(last));
    }

    // The set-up's time now (the clock given).
    std::chrono::microseconds clock() const { return clock_ ? clock_() : std::chrono::microseconds{0}; }

    // The hold of the wall span [from, to] for `whom`: counted from the last count at or
    // before `from` (the start of the process, for a span from before the sampler) to the
    // first at or after `to` (the latest).
    hold_t held(wall_clock::time_point from, wall_clock::time_point to, held_t whom) const {
        std::lock_guard lock(mutex_);
        return held_locked(from, to, whom);
    }

    // The most a paced device was behind real time over [from, to].
    std::chrono::microseconds most_behind(wall_clock::time_point from = {},
                                          wall_clock::time_point to = wall_clock::time_point::max()) const {
        std::lock_guard lock(mutex_);
        std::chrono::microseconds most{0};
        for (const auto& looks : lags_)
            for (const lag_look_t& look : looks)
                if (look.at >= from && look.at <= to && look.lag) most = std::max(most, *look.lag);
        return most;
    }

    // How far the paced devices fell behind real time in the stretches that reach [from, to],
    // each against `allowed` and the hold of its stretch; and what the looks may have missed:
    // a look delayed beyond `allowed` that found a device behind may have missed as much lag
    // meanwhile, which the hold of the delay then has to cover to excuse (a delay it does not
    // cover is no fault: no lag was seen beyond the one judged).
    judgement_t judge_lags(std::chrono::microseconds allowed, wall_clock::time_point from = {},
                           wall_clock::time_point to = wall_clock::time_point::max(),
                           held_t whom = held_t::paced_apart) const {
        std::lock_guard lock(mutex_);
        std::vector<judgement_t> verdicts;
        for (size_t i = 0; i < devices_.size(); ++i) {
            for (const stretch_t& s : stretches_behind(lags_[i], from, to)) {
                const hold_t hold = held_locked(s.from_first_look ? wall_clock::time_point{} : s.from, s.to,
                                                s.lock_step ? held_t::lock_step : whom, &threads_of_[i]);
                verdicts.push_back(judge(devices_[i]->name + " was behind real time", s.most, allowed, hold));
            }
        }
        for (size_t i = 1; i < gaps_.size(); ++i) {
            const auto& [began, at, paced] = gaps_[i];
            if (!paced || at < from || began > to) continue;
            const auto unseen = std::chrono::duration_cast<std::chrono::microseconds>(at - began) - period;
            const judgement_t v = judge("the looks at the lag were held up", unseen, allowed,
                                        held_locked(began, at, held_t::paced_apart));
            if (v.kind == judgement_t::held_back) verdicts.push_back(v);
        }
        return worst_of(verdicts);
    }

    // For a set-up that runs as fast as it computes and never waits for the host: a miss of
    // `missed` of the set-up's time over the wall span [from, to], where `allowed` is
    // allowed, against the hold of a host thread and the set-up's speed over the span. With
    // `anywhere`, over any stretch of the span that holds `missed` of the set-up's time (a
    // heartbeat's time-out, missed somewhere): the one most held back.
    judgement_t judge_host(std::string_view what, std::chrono::microseconds missed, std::chrono::microseconds allowed,
                           wall_clock::time_point from, wall_clock::time_point to, bool anywhere = false) const {
        std::lock_guard lock(mutex_);
        const auto verdict_over = [&](const count_t& a, const count_t& b) {
            const double wall = std::chrono::duration<double>(b.at - a.at).count();
            const double rate = wall > 0 ? std::chrono::duration<double>(b.clock - a.clock).count() / wall : 0.0;
            return judge(what, missed, allowed, hold_between(a, b, held_t::host), rate);
        };
        if (counts_.empty()) return judge(what, missed, allowed, hold_t{});
        size_t first = 0;
        while (first + 1 < counts_.size() && counts_[first + 1].at <= from)
            ++first;
        size_t last = first;
        while (last + 1 < counts_.size() && counts_[last].at < to)
            ++last;
        if (last <= first) return judge(what, missed, allowed, hold_t{});
        if (!anywhere) return verdict_over(counts_[first], counts_[last]);
        judgement_t best = judge(what, missed, allowed, hold_t{});
        for (size_t i = first, j = first; i < last; ++i) {
            j = std::max(j, i + 1);
            while (j < last && counts_[j].clock - counts_[i].clock < missed)
                ++j;
            const judgement_t v = verdict_over(counts_[i], counts_[j]);
            if (v.kind == judgement_t::held_back) return v;
            if (best.kind == judgement_t::within) best = v;
        }
        return best;
    }

    // The set-up's threads found so far.
    std::set<int> set_up_threads() const {
        std::lock_guard lock(mutex_);
        return set_up_threads_;
    }

private:
    struct count_t {
        wall_clock::time_point at;
        std::chrono::microseconds clock;
        thread_waits_t waits;
    };

    // Under mutex_.
    hold_t held_locked(wall_clock::time_point from, wall_clock::time_point to, held_t whom,
                       const std::set<int>* own = nullptr) const {
        static const count_t none{};
        const count_t* before = &none;
        const count_t* after = counts_.empty() ? &none : &counts_.back();
        for (const count_t& c : counts_) {
            if (c.at <= from) before = &c;
            if (c.at >= to) {
                after = &c;
                break;
            }
        }
        return hold_between(*before, *after, whom, own);
    }
    hold_t hold_between(const count_t& a, const count_t& b, held_t whom, const std::set<int>* own = nullptr) const {
        hold_t hold;
        const bool apart = whom == held_t::paced_apart && own != nullptr && !own->empty();
        const auto [first, other] = held_by_parts(b.waits.waits_since(a.waits), apart ? *own : set_up_threads_, whom);
        hold.waited = first + other;
        hold.by_other = other;
        for (const auto& [began, at] : stops_)
            if (at > a.at && began < b.at)
                hold.stopped += std::chrono::duration_cast<std::chrono::microseconds>(at - began);
        return hold;
    }

    void look() {
        auto last_began = wall_clock::now();
        sched_times_t own_before = thread_waits_t::own();
        for (int n = 0; !done_.load(); ++n) {
            const auto began = wall_clock::now();
            const sched_times_t own = thread_waits_t::own();
            const auto stopped = stopped_in_gap(
                std::chrono::duration_cast<std::chrono::microseconds>(began - last_began), period, own_before, own);
            std::vector<std::optional<std::chrono::microseconds>> lags(devices_.size());
            std::vector<bool> linked(devices_.size(), false);
            for (size_t i = 0; i < devices_.size(); ++i) {
                const SimulationController& device = *devices_[i];
                // The flag before the clocks: a switch on sets the origin before the flag. A
                // device stopped (for a reset) stands still by design: its next run counts
                // real time from its own start.
                if (device.is_tracking_real_time() && device.is_running()) {
                    lags[i] = device.real_time() - std::max(device.committed_time(), device.simulated_time());
                    // A member paced while still linked waits for its partners: a gateway's
                    // are its actuators, an actuator's the gateway (or, while the gateway is
                    // away, the others).
                    const size_t other = i == 0 ? 1 : 0;
                    linked[i] = (other < devices_.size() && device.is_synced_with(devices_[other])) ||
                                (i > 1 && device.is_synced_with(devices_[1]));
                }
                find_thread(i);
            }
            std::optional<count_t> count;
            if (n % looks_per_count == 0) count = count_t{began, clock(), thread_waits_t::now()};
            {
                std::lock_guard lock(mutex_);
                for (size_t i = 0; i < devices_.size(); ++i)
                    lags_[i].push_back({began, lags[i], linked[i]});
                gaps_.push_back({last_began, began, std::any_of(lags.begin(), lags.end(), [](const auto& lag) {
                                     return lag && lag->count() > 0;
                                 })});
                if (stopped.count() > 0) stops_.push_back({began - stopped, began});
                if (count) counts_.push_back(std::move(*count));
            }
            last_began = began;
            own_before = own;
            std::this_thread::sleep_for(period);
        }
    }
    // Once per start of a device's firmware, a task on its sim thread tells its thread id.
    void find_thread(size_t i) {
        SimulationController& device = *devices_[i];
        if (const int tid = found_[i] ? found_[i]->exchange(0) : 0; tid != 0) {
            std::lock_guard lock(mutex_);
            set_up_threads_.insert(tid);
            threads_of_[i].insert(tid);
        }
        const uint64_t starts = device.starts();
        if (starts == starts_seen_[i] || !device.is_running()) return;
        starts_seen_[i] = starts;
        auto slot = std::make_shared<std::atomic<int>>(0);
        found_[i] = slot;
        device.inject_custom_task_ll([slot] { slot->store(static_cast<int>(syscall(SYS_gettid))); },
                                     SimulationController::run_now_value);
    }

    const std::vector<SimulationController*> devices_;
    const clock_t clock_;
    mutable std::mutex mutex_;
    std::vector<std::vector<lag_look_t>> lags_;  // per device
    // From a look's start to the next, and whether a paced device was behind at the next.
    std::vector<std::tuple<wall_clock::time_point, wall_clock::time_point, bool>> gaps_;
    std::vector<std::pair<wall_clock::time_point, wall_clock::time_point>> stops_;  // the process stood whole
    std::vector<count_t> counts_;
    std::set<int> set_up_threads_;
    std::vector<std::set<int>> threads_of_;  // per device
    // The sampler's own.
    std::vector<uint64_t> starts_seen_;
    std::vector<std::shared_ptr<std::atomic<int>>> found_;
    std::atomic<bool> done_{false};
    std::thread thread_;  // last: it starts once everything above is made
};

}  // namespace vorn::testing

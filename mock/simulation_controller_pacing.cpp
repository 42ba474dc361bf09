// Pacing simulated time to real time, and lock-step with other simulations.

#include "mock/simulation_controller.hpp"
#include "mock/simulation_controller_impl.hpp"

#include "comm/interruption.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using sim_detail::system_now_ns;
using std::chrono::microseconds;

// One lock for every simulation's lock-step links, so that both directions of
// a link change together and a step never sees a list mid-change. Never
// destroyed: simulations may outlive the statics of this file at exit.
std::mutex& lockstep_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::condition_variable& lockstep_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

// A lag the pacing tolerates before it warns, and the warnings' spacing.
constexpr int64_t lag_warning_threshold_us = 100'000;
constexpr int64_t lag_warning_interval_ns = 3'000'000'000;

}  // namespace

// ---------------------------------------------------------------------------
// Pacing to real time

void SimulationController::set_track_real_time(bool on) {
    if (verbosity_.load() != 0) {
        log(on);
    }
    track_real_time_.store(on);
    real_time_offset_us_.store(simulated_time().count());
}

microseconds SimulationController::real_time() const {
    if (!init_done_.load()) {
        return microseconds(0);
    }
    const int64_t elapsed_ns = system_now_ns() - real_start_ns_.load();
    return microseconds(elapsed_ns / 1000 + real_time_offset_us_.load());
}

void SimulationController::advance_real_time(microseconds next) {
    const microseconds real = real_time();
    const microseconds lag = next - real;
    if (lag.count() == 0) {
        return;
    }
    if (lag.count() > 0) {
        total_slept_us_.fetch_add(lag.count(), std::memory_order_relaxed);
        std::this_thread::sleep_for(lag);
        return;
    }
    if (lag.count() >= -lag_warning_threshold_us) {
        return;
    }
    const int64_t next_ns = next.count() * 1000;
    if (next_ns <= last_lag_warning_ns_.load(std::memory_order_relaxed) + lag_warning_interval_ns) {
        return;
    }
    last_lag_warning_ns_.store(next_ns, std::memory_order_relaxed);
    if (verbosity_.load() < 1) {
        return;
    }
    app_utils::BlockIndent(app_utils::make_string("WARNING: Simulation is lagging real time by", real - next), false);
}

void SimulationController::print_sim_stats() const {
    log("Simulated", simulated_time(), "/", simulated_steps(), "steps in", real_time(),
        std::string_view(track_real_time_.load() ? " [real time]" : " "));
    if (total_slept_us_.load() > 0) {
        log("slept", total_slept());
    }
}

// ---------------------------------------------------------------------------
// Lock-step

void SimulationController::sync_with_sim(SimulationController& other) {
    if (verbosity_.load() != 0) {
        log("    sync'ing with sim", other.name);
    }
    {
        std::lock_guard<std::mutex> lock(lockstep_mutex());
        {
            std::lock_guard<std::mutex> own(partners_mutex_);
            synced_sims_.push_back(&other);
        }
        {
            std::lock_guard<std::mutex> theirs(other.partners_mutex_);
            other.synced_sims_.push_back(this);
        }
        num_synced_.store(synced_sims_.size());
        other.num_synced_.store(other.synced_sims_.size());
        if (!lists_member(other)) {
            members_.push_back(&other);
            other.members_.push_back(this);
        }
    }
    // Read once both are partners: from here the one ahead waits for the one
    // behind, so it moves at most to the end of the step it takes, its
    // horizon, which is where the one behind jumps. Read before, a running
    // partner could run on by any length.
    const microseconds mine = committed_time();
    const microseconds theirs = other.committed_time();
    if (mine < theirs) {
        jump_clock_to(theirs);
    } else if (theirs < mine) {
        other.jump_clock_to(mine);
    }
}

// A clock that is stepping belongs to its sim thread: a jump waits for that
// thread's next step. A clock with no thread, or one parked in a pause, moves
// at once; a pause that is about to park is waited for.
void SimulationController::jump_clock_to(microseconds time) {
    std::unique_lock<std::mutex> lock(control_mutex_);
    if (!on_sim_thread()) {
        run_state_cv_.wait(
            lock, [this] { return !paused_.load() || parked_ || stopped_.load() || !sim_thread_live_.load(); });
    }
    if (!sim_thread_live_.load() || parked_) {
        if (simulated_time() < time) {
            move_clock_to(start_time_ + time);
        }
        return;
    }
    int64_t pending = pending_jump_us_.load();
    while (pending < time.count() && !pending_jump_us_.compare_exchange_weak(pending, time.count())) {
    }
}

void SimulationController::apply_clock_jump() {
    if (pending_jump_us_.load(std::memory_order_relaxed) == no_jump) {
        return;
    }
    const int64_t target = pending_jump_us_.exchange(no_jump);
    if (target != no_jump && simulated_time().count() < target) {
        move_clock_to(start_time_ + microseconds(target));
    }
}

void SimulationController::unsync_sims() {
    {
        std::lock_guard<std::mutex> lock(lockstep_mutex());
        for (SimulationController* member : members_) {
            auto& theirs = member->members_;
            theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
        }
        members_.clear();
    }
    leave_lockstep();
}

void SimulationController::leave_lockstep() {
    std::vector<SimulationController*> partners;
    {
        std::lock_guard<std::mutex> lock(lockstep_mutex());
        {
            std::lock_guard<std::mutex> own(partners_mutex_);
            partners.swap(synced_sims_);
        }
        num_synced_.store(0);
        for (SimulationController* partner : partners) {
            if (partner == this) {
                continue;
            }
            std::lock_guard<std::mutex> theirs(partner->partners_mutex_);
            auto& list = partner->synced_sims_;
            auto it = std::find(list.begin(), list.end(), this);
            if (it != list.end()) {
                list.erase(it);
            }
            partner->num_synced_.store(list.size());
        }
    }
    if (partners.empty()) {
        std::unique_lock<std::mutex> lock(lockstep_mutex());
        lockstep_cv().wait(lock, [this] { return lockstep_waiters_ == 0; });
        return;
    }
    // Waiters check their link under the clock's mutex: taking it once after
    // the change means none of them can miss the notification.
    auto wake = [](const sim_clock& clock) {
        { auto lock = clock.make_lock(); }
        clock.notify_waiting_threads();
    };
    for (SimulationController* partner : partners) {
        if (verbosity_.load() != 0) {
            log("    stop sync'ing with sim", partner->name);
        }
        wake(partner->horizon_);
    }
    wake(horizon_);
    std::unique_lock<std::mutex> lock(lockstep_mutex());
    lockstep_cv().wait(lock, [this] { return lockstep_waiters_ == 0; });
}

void SimulationController::unregister_synced_sim(SimulationController* other) {
    std::lock_guard<std::mutex> lock(lockstep_mutex());
    std::lock_guard<std::mutex> own(partners_mutex_);
    auto it = std::find(synced_sims_.begin(), synced_sims_.end(), other);
    if (it == synced_sims_.end()) {
        APP_THROW(app_utils::Exception, "sims are not synced");
    }
    synced_sims_.erase(it);
    num_synced_.store(synced_sims_.size());
    // Nor does a fresh start of either bring the link back.
    members_.erase(std::remove(members_.begin(), members_.end(), other), members_.end());
    auto& theirs = other->members_;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

// The fresh start of a simulation stopped out of a set-up links it again with
// the members that run, and moves its clock, which starts at 0, to where they
// have committed to be. A member that does not run rejoins at its own fresh
// start; pacing to real time replaces lock-step on either side.
void SimulationController::rejoin_partners() {
    microseconds ahead{0};
    std::vector<std::string> joined;
    {
        std::lock_guard<std::mutex> lock(lockstep_mutex());
        if (track_real_time_.load()) {
            return;
        }
        for (SimulationController* member : members_) {
            if (lists_partner(member) || !member->is_running() || member->is_tracking_real_time()) {
                continue;
            }
            {
                std::lock_guard<std::mutex> own(partners_mutex_);
                synced_sims_.push_back(member);
            }
            {
                std::lock_guard<std::mutex> theirs(member->partners_mutex_);
                member->synced_sims_.push_back(this);
            }
            num_synced_.store(synced_sims_.size());
            member->num_synced_.store(member->synced_sims_.size());
            // Read once linked, as in sync_with_sim: the member now waits
            // for this clock and stops at the end of the step it takes.
            ahead = std::max(ahead, member->committed_time());
            joined.push_back(member->name);
        }
    }
    if (verbosity_.load() != 0) {
        for (const std::string& member : joined) {
            log("    sync'ing with sim", member);
        }
    }
    if (committed_time() < ahead) {
        jump_clock_to(ahead);
    }
}

bool SimulationController::is_synced_with(const SimulationController* other) const {
    std::lock_guard<std::mutex> lock(lockstep_mutex());
    return lists_partner(other);
}

bool SimulationController::lists_partner(const SimulationController* other) const {
    return std::find(synced_sims_.begin(), synced_sims_.end(), other) != synced_sims_.end();
}

bool SimulationController::lists_member(const SimulationController& other) const {
    return std::find(members_.begin(), members_.end(), &other) != members_.end();
}

// A partner behind is most often a few microseconds of host time from where
// this step waits for it (its steps are as cheap as this one's): a short spin
// on its horizon catches it without the two thread switches of a sleep and a
// wake. Gives up after spin_budget, or when this simulation stops.
bool SimulationController::spin_until_reached(const SimulationController& partner, microseconds own) const {
    constexpr auto spin_budget = std::chrono::microseconds(50);
    const sim_clock::time_point target = start_time_ + own;
    const auto give_up = std::chrono::steady_clock::now() + spin_budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (partner.horizon_.time_now() >= target) return true;
            sim_detail::cpu_relax();
        }
        if (stopped_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= give_up) return false;
    }
}

// A partner is behind until its horizon, the end of the step it takes, has
// reached this clock: from there on it gets past this time without input from
// outside. Waiting for horizons rather than clocks lets partners step side by
// side: this step's own horizon is published before it waits, so a partner
// may run into it meanwhile.
//
// How far: the end of this step once every partner has committed to this
// clock; while one lags, no further than the laggard's horizon plus this
// step's length, and never short of this clock (or the laggard could not
// catch up). So every device stays within one step of each: a partner waited
// for is behind by less than its step, and one that runs ahead stops at most
// a step past the slowest.
void SimulationController::advance_sim_time(microseconds next) {
    const microseconds own = simulated_time();
    microseconds slowest = next;
    lagging_.clear();
    {
        // The own list's lock only: a partner leaves the list under it, so it
        // is not gone while the list is read.
        std::lock_guard<std::mutex> lock(partners_mutex_);
        for (SimulationController* partner : synced_sims_) {
            if (partner == this) {
                continue;
            }
            const microseconds committed = partner->committed_time();
            slowest = std::min(slowest, committed);
            if (committed < own) {
                lagging_.push_back(partner);
            }
        }
    }
    const microseconds reach = std::max(own, std::min(next, slowest + (next - own)));
    if (committed_time() < reach) {
        horizon_.set_time(start_time_ + reach);
    }
    const int verbosity = verbosity_.load();
    for (SimulationController* partner : lagging_) {
        // A partner counts this step among its waiters only while the step
        // waits on its horizon: its unsync must not wait for the waits on
        // other partners. One unsynced meanwhile may be gone already.
        {
            std::lock_guard<std::mutex> lock(lockstep_mutex());
            if (!lists_partner(partner)) {
                continue;
            }
            ++partner->lockstep_waiters_;
        }
        if (verbosity > 1) {
            log("waiting for sync'ed sym", partner->name, "@", own, "vs", partner->committed_time());
        }
        if (!spin_until_reached(*partner, own)) {
            partner->horizon_.sleep_until(start_time_ + own,
                                          [this, partner] { return stopped_.load() || !is_synced_with(partner); });
        }
        {
            std::lock_guard<std::mutex> lock(lockstep_mutex());
            --partner->lockstep_waiters_;
        }
        lockstep_cv().notify_all();
    }
    horizon_.set_time(start_time_ + next);
}

void SimulationController::move_clock_to(time_point time) {
    clock_.set_time(time);
    if (horizon_.time_now() < time) {
        horizon_.set_time(time);
    }
}

void SimulationController::wait_simulated(microseconds d) const {
    const time_point target = sim_clock::saturating_add(clock_.time_now(), d);
    time_point seen = clock_.time_now();
    auto still_since = std::chrono::steady_clock::now();
    // In slices: a simulation slower than real time is waited for as long as
    // its time moves, and the check runs between them.
    while (!clock_.wait_until(target, interruption_slice)) {
        check_interruption();
        const time_point now = clock_.time_now();
        if (now != seen) {
            seen = now;
            still_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still_since >= sim_clock::max_wait) {
            return;
        }
    }
}

void SimulationController::sim_sleep_for(microseconds d) const {
    if (!is_running()) {
        APP_THROW(app_utils::Exception, "waiting while not running");
    }
    wait_simulated(d);
}

}  // namespace vorn

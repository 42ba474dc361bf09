// Pacing simulated time to real time, and lock-step with other simulations.

#include "mock/simulation_controller.hpp"
#include "mock/simulation_controller_impl.hpp"

#include "comm/interruption.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/process_fork.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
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
std::mutex& lockstep_mutex() { return app_utils::per_process<std::mutex, struct lockstep_lock>(); }

// How long a lock-step wait spins before it sleeps: a partner behind is most
// often a few microseconds of host time from the horizon the step waits for
// (its steps are as cheap as this one's), and a spin that catches it saves
// the two thread switches of a sleep and a wake.
constexpr auto lockstep_spin = std::chrono::microseconds(50);

// Simulations with a lock-step partner, in the whole process; changed under
// the lock-step lock. Once they outnumber the cores a spin holds a core that
// the partner it waits for needs, and costs more than the wake it saves.
std::atomic<int> linked_sims{0};

// A child of fork() runs none of the parent's simulations: their sim threads are not in it.
[[maybe_unused]] const bool renewed_in_child =
    (app_utils::at_fork_in_child([] { linked_sims.store(0, std::memory_order_relaxed); }), true);

int usable_cores() {
    static const int cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            return CPU_COUNT(&set);
        }
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }();
    return cores;
}

// The wake-up word is a futex: a sleep that times out is the clock's cap,
// which the standard library's atomic waits cannot express.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `seen`, at most `limit`; returns at once when a
// wake bumped it after it was read.
void sleep_on_word(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::nanoseconds limit) {
    const int64_t ns = std::max<int64_t>(limit.count(), 0);
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
}

void wake_word(std::atomic<uint32_t>& word) {
    word.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A lag the pacing tolerates before it warns, and the warnings' spacing.
constexpr int64_t lag_warning_threshold_us = 100'000;
constexpr int64_t lag_warning_interval_ns = 3'000'000'000;

}  // namespace

// ---------------------------------------------------------------------------
// Pacing to real time

// A set-up runs at one pace. A member switched alone would make it a set-up of two
// paces: an unpaced gateway among paced actuators runs a thousand times ahead of
// them, and what it sends (a heartbeat every 100 ms of its time) floods their bus
// and their host. So the switch takes every member along.
void SimulationController::set_track_real_time(bool on) {
    std::vector<SimulationController*> set_up{this};
    {
        // The members of the members too: an actuator's set-up is its gateway's.
        std::lock_guard<std::mutex> lock(lockstep_mutex());
        for (size_t i = 0; i < set_up.size(); ++i) {
            for (SimulationController* member : set_up[i]->members_) {
                if (std::find(set_up.begin(), set_up.end(), member) == set_up.end()) {
                    set_up.push_back(member);
                }
            }
        }
    }
    if (on) {
        // Paced first, unlinked after: a member unlinked while unpaced would run free for
        // that moment, seconds of its time. Each then paces itself to the wall clock, as
        // the members of a set-up paced from its start do; a lock-step among them would
        // hold every member to the one the machine holds back.
        for (SimulationController* member : set_up) {
            member->switch_pacing(true);
        }
        for (SimulationController* member : set_up) {
            member->leave_lockstep();
        }
        return;
    }
    // Linked first, unpaced after, for the same reason. The members stand within their
    // pacing of each other; those the machine held back move to where the latest stands
    // (their firmware sees that jump, as a paced device held back sees its time run
    // out): run through unpaced while the others waited, their lag would come to the
    // others all at once, frames from the past that no receiver's ring holds.
    std::vector<SimulationController*> running;
    std::copy_if(set_up.begin(), set_up.end(), std::back_inserter(running),
                 [](const SimulationController* member) { return member->is_running(); });
    for (SimulationController* member : running) {
        member->rejoin_partners(true);
    }
    microseconds latest{0};
    for (const SimulationController* member : running) {
        latest = std::max(latest, member->committed_time());
    }
    for (SimulationController* member : running) {
        if (member->committed_time() < latest) {
            member->jump_clock_to(latest);
        }
    }
    for (SimulationController* member : set_up) {
        member->switch_pacing(false);
    }
}

void SimulationController::switch_pacing(bool on) {
    if (verbosity_.load() != 0) {
        log(on);
    }
    // Under the lock the sim thread parks under: a switch on during a pause counts the
    // pause from the switch on.
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (on && !track_real_time_.load()) {
        // The wall time before the switch, unpaced or paused, is none the simulation
        // has to catch up with. The origin before the flag: a step that sees the flag
        // sees the origin.
        const int64_t now = system_now_ns();
        pace_origin_ns_.store(now - simulated_time().count() * 1000);
        stood_since_ns_ = now;
    }
    track_real_time_.store(on);
}

microseconds SimulationController::real_time() const {
    if (!init_done_.load()) {
        return microseconds(0);
    }
    return microseconds((system_now_ns() - pace_origin_ns_.load()) / 1000);
}

int64_t SimulationController::wall_clock_ns() { return system_now_ns(); }

int64_t SimulationController::wall_clock_ns_at(microseconds simulated) const {
    return pace_origin_ns_.load() + simulated.count() * 1000;
}

void SimulationController::advance_real_time(microseconds next) {
    const microseconds real = real_time();
    const microseconds lag = next - real;
    if (lag.count() == 0) {
        return;
    }
    if (lag.count() > 0) {
        total_slept_us_.fetch_add(lag.count(), std::memory_order_relaxed);
        // The steps before may have held back a wake; none comes meanwhile.
        clock_.deliver_owed_wake();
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
        count_partners();
        other.count_partners();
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

// A partner's step waiting on this simulation reads its horizon only under
// its own partners_mutex_, and sleeps on it only while it lists this one:
// taking this one off its list and ending its sleep under that lock is all it
// takes for no step to touch this simulation afterwards.
//
// The partners left are linked with each other first, while this one still holds them:
// one let go of before would run free of all the others for as long as the leaving
// thread takes to link it. A host thread that the machine held back there left a reset
// gateway's actuators up to 230 ms apart; the others then ran through that distance
// while the one ahead waited, and the gateway, back, dropped thousands of frames.
void SimulationController::leave_lockstep() {
    std::lock_guard<std::mutex> lock(lockstep_mutex());
    std::vector<SimulationController*> partners;
    {
        std::lock_guard<std::mutex> own(partners_mutex_);
        partners = synced_sims_;
    }
    link_partners_left(partners);
    {
        std::lock_guard<std::mutex> own(partners_mutex_);
        synced_sims_.clear();
        forget_sleep();
    }
    count_partners();
    for (SimulationController* partner : partners) {
        if (partner == this) {
            continue;
        }
        {
            std::lock_guard<std::mutex> theirs(partner->partners_mutex_);
            auto& list = partner->synced_sims_;
            auto it = std::find(list.begin(), list.end(), this);
            if (it != list.end()) {
                list.erase(it);
            }
            if (partner->sleeping_on_.load() == this) {
                partner->forget_sleep();
            }
            partner->count_partners();
        }
        if (verbosity_.load() != 0) {
            log("    stop sync'ing with sim", partner->name);
        }
        // Under the lock-step lock: the partner cannot be gone yet. Its
        // waiting step reads its partners again, without this one.
        partner->wake_up();
    }
    // A waiting step of this simulation finds its list empty.
    wake_up();
}

// Partners held together only through the one that leaves (the actuators of a gateway
// that is reset) would each run free of the others until it comes back, tens of
// milliseconds apart by then: the one behind would then run through that distance while
// the others wait, its traffic all at once for them. They stay in lock-step with each
// other instead; within a step of the one that left, they are within two of each other,
// and the one ahead waits for the one behind as any partner does.
void SimulationController::link_partners_left(const std::vector<SimulationController*>& partners) {
    for (size_t i = 0; i < partners.size(); ++i) {
        SimulationController* first = partners[i];
        if (first == this || !first->is_running() || first->is_tracking_real_time()) {
            continue;
        }
        for (size_t j = i + 1; j < partners.size(); ++j) {
            SimulationController* second = partners[j];
            if (second == this || second == first || !second->is_running() || second->is_tracking_real_time() ||
                first->lists_partner(second)) {
                continue;
            }
            {
                std::lock_guard<std::mutex> theirs(first->partners_mutex_);
                first->synced_sims_.push_back(second);
            }
            {
                std::lock_guard<std::mutex> theirs(second->partners_mutex_);
                second->synced_sims_.push_back(first);
            }
            first->count_partners();
            second->count_partners();
            bridged_.emplace_back(first, second);
            if (verbosity_.load() != 0) {
                log("    keeps", first->name, "sync'ing with", second->name);
            }
            first->wake_up();
            second->wake_up();
        }
    }
}

void SimulationController::unregister_synced_sim(SimulationController* other) {
    std::lock_guard<std::mutex> lock(lockstep_mutex());
    {
        std::lock_guard<std::mutex> own(partners_mutex_);
        auto it = std::find(synced_sims_.begin(), synced_sims_.end(), other);
        if (it == synced_sims_.end()) {
            APP_THROW(app_utils::Exception, "sims are not synced");
        }
        synced_sims_.erase(it);
        count_partners();
        if (sleeping_on_.load() == other) {
            forget_sleep();
        }
    }
    wake_up();
    // Nor does a fresh start of either bring the link back.
    members_.erase(std::remove(members_.begin(), members_.end(), other), members_.end());
    auto& theirs = other->members_;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

void SimulationController::join_setup(SimulationController& other) {
    if (&other == this) {
        APP_THROW(app_utils::Exception, name, "cannot join a set-up with itself");
    }
    std::lock_guard<std::mutex> lock(lockstep_mutex());
    if (!lists_member(other)) {
        members_.push_back(&other);
        other.members_.push_back(this);
    }
}

// The fresh start of a simulation stopped out of a set-up links it again with
// the members that run, and moves its clock, which starts where its set-up stood
// (set_up_time), to where they have committed to be meanwhile. A member that does not run rejoins at its own fresh
// start; pacing to real time replaces lock-step on either side. A switch of
// pacing off links in the same way, so a set-up switched off member by member
// runs as one: the member switched last is the one behind, the others having
// run unpaced since their switch. A member behind it (one that stood paused)
// is waited for, as any partner behind is.
void SimulationController::rejoin_partners(bool any_pace) {
    microseconds ahead{0};
    std::vector<std::string> joined;
    {
        std::lock_guard<std::mutex> lock(lockstep_mutex());
        if (track_real_time_.load() && !any_pace) {
            return;
        }
        for (SimulationController* member : members_) {
            if (lists_partner(member) || !member->is_running() || (member->is_tracking_real_time() && !any_pace)) {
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
            count_partners();
            member->count_partners();
            // Read once linked, as in sync_with_sim: the member now waits
            // for this clock and stops at the end of the step it takes.
            ahead = std::max(ahead, member->committed_time());
            joined.push_back(member->name);
        }
        unlink_bridged();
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

// Back in lock-step with both, this one holds the partners it left linked together
// again, as before it left: their own link goes. A pair of which this one links only one
// (the other stopped or paced meanwhile) keeps its link, as any partners do.
void SimulationController::unlink_bridged() {
    for (const auto& [first, second] : bridged_) {
        if (!lists_partner(first) || !lists_partner(second)) {
            continue;
        }
        for (auto [one, other] : {std::pair{first, second}, std::pair{second, first}}) {
            {
                std::lock_guard<std::mutex> theirs(one->partners_mutex_);
                auto& list = one->synced_sims_;
                list.erase(std::remove(list.begin(), list.end(), other), list.end());
                if (one->sleeping_on_.load() == other) {
                    one->forget_sleep();
                }
            }
            one->count_partners();
            one->wake_up();
        }
    }
    bridged_.clear();
}

// A member started afresh joins its set-up's time: at 0 it would stand seconds
// behind the others, which an unpaced set-up's lock-step would make it run
// through while they wait, and a paced one's switch off would make it jump,
// past every time-out its peers keep for it. Its firmware still counts from
// its boot (sim_clock's runs).
//
// The latest its set-up's members stand at, itself among them, whether they run or
// stand stopped for a restart: a stopped member's clock and committed step stay where
// it stopped. Members reset at once, each from a thread of its own, start one after the
// other: counting only those that run, the first found none and began at 0, the others
// where it or a member not yet stopped stood, so the set-up's time went back and its
// members began seconds apart. The later of clock and committed step: a partner may
// have run up to the step a member was taking when it stopped. A device alone (no
// member) starts at 0.
microseconds SimulationController::set_up_time() const {
    std::lock_guard<std::mutex> lock(lockstep_mutex());
    if (members_.empty()) {
        return microseconds(0);
    }
    // The members of the members too: an actuator's set-up is its gateway's.
    std::vector<const SimulationController*> set_up{this};
    for (size_t i = 0; i < set_up.size(); ++i) {
        for (const SimulationController* member : set_up[i]->members_) {
            if (std::find(set_up.begin(), set_up.end(), member) == set_up.end()) {
                set_up.push_back(member);
            }
        }
    }
    microseconds latest{0};
    for (const SimulationController* member : set_up) {
        // A partner already (linked before this one's first start) waits for it in
        // lock-step wherever it starts.
        if (!lists_partner(member)) {
            latest = std::max({latest, member->simulated_time(), member->committed_time()});
        }
    }
    return latest;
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
    const int verbosity = verbosity_.load(std::memory_order_relaxed);
    microseconds slowest = next;
    bool behind = false;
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
                behind = true;
                if (verbosity > 1) {
                    log("waiting for sync'ed sym", partner->name, "@", own, "vs", committed);
                }
            }
        }
    }
    // With no partner behind, the reach is the step's end itself.
    if (behind) {
        const microseconds reach = std::max(own, std::min(next, slowest + (next - own)));
        if (committed_time() < reach) {
            publish_horizon(reach);
        }
        wait_for_partners(own);
    }
    publish_horizon(next);
}

SimulationController* SimulationController::slowest_partner_behind(microseconds own) const {
    SimulationController* slowest = nullptr;
    int64_t earliest = own.count();
    for (SimulationController* partner : synced_sims_) {
        const int64_t committed = partner->horizon_us_.load();
        if (committed < earliest && partner != this) {
            earliest = committed;
            slowest = partner;
        }
    }
    return slowest;
}

// One wait for every partner at once: a short spin on the slowest one, then a
// sleep on this simulation's own wake-up word, which the slowest partner bumps
// once its horizon reaches this clock (or a partner that leaves, or a stop).
// The partners' horizons are read under the own list's lock only, so steps of
// different simulations share no lock.
void SimulationController::wait_for_partners(microseconds own) {
    using steady = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(partners_mutex_);
    const auto start = steady::now();
    SimulationController* laggard = slowest_partner_behind(own);
    const bool spin = linked_sims.load(std::memory_order_relaxed) <= usable_cores();
    for (const auto give_up = start + lockstep_spin; spin && laggard != nullptr;) {
        for (int i = 0; i < 64 && laggard->horizon_us_.load() < own.count(); ++i) {
            sim_detail::cpu_relax();
        }
        if (laggard->horizon_us_.load() >= own.count()) {
            laggard = slowest_partner_behind(own);
        } else if (stopped_.load(std::memory_order_relaxed) || steady::now() >= give_up) {
            break;
        }
    }
    const auto deadline = start + sim_clock::max_wait;
    while (laggard != nullptr && !stopped_.load()) {
        const auto left = deadline - steady::now();
        if (left <= steady::duration::zero()) {
            return;
        }
        // Counted in before the horizon is read again: a partner that moves
        // it past the target meanwhile either is read here or sees the sleep
        // and wakes it, and a wake after `seen` ends the sleep at once.
        const uint32_t seen = wake_word_.load();
        sleep_target_us_.store(own.count());
        sleeping_on_.store(laggard);
        laggard->sleepers_.fetch_add(1);
        if (laggard->horizon_us_.load() < own.count()) {
            lock.unlock();
            clock_.deliver_owed_wake();
            sleep_on_word(wake_word_, seen, left);
            lock.lock();
        }
        forget_sleep();
        laggard = slowest_partner_behind(own);
    }
}

void SimulationController::publish_horizon(microseconds horizon) {
    horizon_us_.store(horizon.count());
    // Read after the store: see wait_for_partners.
    if (sleepers_.load() != 0) {
        wake_sleepers(horizon.count());
    }
}

void SimulationController::wake_sleepers(int64_t horizon_us) {
    std::lock_guard<std::mutex> lock(partners_mutex_);
    for (SimulationController* partner : synced_sims_) {
        if (partner->sleeping_on_.load() != this || partner->sleep_target_us_.load() > horizon_us) {
            continue;
        }
        // Whoever ends a sleep uncounts it, once: this wake, the sleeper
        // itself or a partner that leaves.
        SimulationController* expected = this;
        if (partner->sleeping_on_.compare_exchange_strong(expected, nullptr)) {
            sleepers_.fetch_sub(1);
            partner->wake_up();
        }
    }
}

void SimulationController::forget_sleep() {
    SimulationController* partner = sleeping_on_.load();
    if (partner != nullptr && sleeping_on_.compare_exchange_strong(partner, nullptr)) {
        partner->sleepers_.fetch_sub(1);
    }
}

void SimulationController::wake_up() { wake_word(wake_word_); }

void SimulationController::count_partners() {
    const size_t count = synced_sims_.size();
    const size_t before = num_synced_.exchange(count);
    if ((before == 0) != (count == 0)) {
        linked_sims.fetch_add(count == 0 ? -1 : 1, std::memory_order_relaxed);
    }
}

void SimulationController::move_clock_to(time_point time) {
    const microseconds from = simulated_time();
    clock_.set_time(time);
    const microseconds at = sim_clock::time_diff(time, start_time_);
    // A jump taken while paced moves the pacing along: the time jumped over is none
    // that the wall clock has to catch up with, or the device (and every partner
    // waiting on it) would stand still for its length.
    if (track_real_time_.load() && from < at) pace_origin_ns_.fetch_sub((at - from).count() * 1000);
    if (committed_time() < at) {
        publish_horizon(at);
    }
}

void SimulationController::wait_simulated(microseconds d) const {
    // The time of every run the wait sees: across a reset it counts the ended run up
    // to where it last saw it, and then the new run from where it began, instead of
    // waiting for the old target on the new clock.
    microseconds counted{0};
    uint64_t run = clock_.runs();
    time_point from = clock_.time_now();
    time_point reached = from;  // the latest time seen of the run counted
    time_point seen = from;
    auto still_since = std::chrono::steady_clock::now();
    // In slices: a simulation slower than real time is waited for as long as
    // its time moves, and the check runs between them.
    for (;;) {
        // The count before the time: a new count is seen with the new run's clock.
        const uint64_t now_run = clock_.runs();
        const time_point now = clock_.time_now();
        if (now_run != run) {
            counted += std::max(sim_clock::time_diff(reached, from), microseconds(0));
            run = now_run;
            from = clock_.run_began();
            reached = from;
        }
        reached = std::max(reached, now);
        if (now != seen) {
            seen = now;
            still_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still_since >= sim_clock::max_wait) {
            return;
        }
        const microseconds left = d - counted - std::max(sim_clock::time_diff(now, from), microseconds(0));
        if (left <= microseconds(0)) {
            return;
        }
        if (!clock_.wait_until(sim_clock::saturating_add(now, left), interruption_slice)) {
            check_interruption();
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

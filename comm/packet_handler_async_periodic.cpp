// The endpoint's periodic work: the polling thread, the auto-connect thread and the
// reader's run-in-loop function.

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "comm/interruption.hpp"
#include "comm/packet_handler_async.hpp"
#include "comm/packet_handler_async_impl.hpp"

namespace vorn {
namespace {

using std::chrono::duration_cast;

// A period of 0 or less would make a loop spin: refused before anything changes.
void check_period(const char* what, std::chrono::milliseconds period) {
    if (period <= period.zero())
        throw std::invalid_argument(app_utils::make_string(what, "must be positive, not", period.count(), "ms"));
}

std::string last_line(std::string_view text) {
    const auto pos = text.rfind('\n');
    return std::string(pos == std::string_view::npos ? text : text.substr(pos + 1));
}

}  // namespace

// --- Polling -------------------------------------------------------------------------------

void AsyncPacketHandler::set_polling(polling_func_t f) {
    VORN_LOG();
    {
        std::lock_guard lock(handles_mutex);
        polling_func = f ? std::make_shared<polling_func_t>(std::move(f)) : nullptr;
    }
    if (is_connected()) start_polling_thread();
}

void AsyncPacketHandler::set_polling_period(milliseconds period) {
    check_period("the polling period", period);
    polling_period_ms.store(period.count());
}

bool AsyncPacketHandler::has_polling() const { return load_handle(polling_func) != nullptr; }

void AsyncPacketHandler::reset_polling() {
    VORN_LOG();
    std::unique_lock lock(polling_mutex);
    {
        std::lock_guard handles_lock(handles_mutex);
        polling_func.reset();
    }
    join_polling_thread(lock);
}

void AsyncPacketHandler::start_polling_thread() {
    VORN_LOG();
    std::unique_lock lock(polling_mutex);
    if (std::this_thread::get_id() == polling_thread_id.load()) return;  // the polling thread itself: it is running
    if (disconnects_under_way != 0) return;                              // the next connect starts it
    if (polling_thread && polling_thread->get_stop_token().stop_requested())
        join_polling_thread(lock);  // stopped by the reader, not yet joined
    if (polling_thread) return;
    polling_thread = std::make_unique<std::jthread>([this](std::stop_token stop) { polling_loop(stop); });
    {
        std::lock_guard stop_lock(polling_stop_mutex);
        polling_stop = polling_thread->get_stop_source();
    }
    polling_thread_exists.store(true);
    polling_active.store(true);
}

void AsyncPacketHandler::stop_polling_thread() {
    VORN_LOG();
    std::unique_lock lock(polling_mutex);
    join_polling_thread(lock);
}

void AsyncPacketHandler::request_polling_stop() {
    std::lock_guard lock(polling_stop_mutex);
    polling_stop.request_stop();
    polling_active.store(false);
}

void AsyncPacketHandler::join_polling_thread(std::unique_lock<std::mutex>& /*polling_lock*/) {
    if (!polling_thread) return;
    request_polling_stop();
    if (std::this_thread::get_id() == polling_thread_id.load())
        return;  // it ends after this pass; the next start joins it
    polling_thread->join();
    polling_thread.reset();
    polling_thread_exists.store(false);
}

void AsyncPacketHandler::polling_loop(std::stop_token stop) {
    polling_thread_id.store(std::this_thread::get_id());
    while (!stop.stop_requested()) {
        auto f = load_handle(polling_func);
        if (!f) break;
        const auto source = get_time_source();
        const auto before = source->time_now();
        const microseconds period = get_polling_period();
        const auto deadline = before + period;
        try {
            (*f)();
            last_polling_error.clear();
            polling_error_repeats = 0;
        } catch (const std::exception& e) {
            report_polling_error(e.what());
        } catch (...) {
            report_polling_error("unknown error");
        }
        const auto after = source->time_now();
        // A clock that started again meanwhile (a simulation's reset) stands behind both.
        const auto took = after < before ? microseconds::zero() : duration_cast<microseconds>(after - before);
        {
            std::lock_guard lock(polling_times_mutex);
            polling_acquisition_times.push_back(took);
        }
        f.reset();
        if (stop.stop_requested()) break;
        if (after < deadline) source->sleep_for(std::min(duration_cast<microseconds>(deadline - after), period));
    }
    polling_thread_id.store(std::thread::id{});
}

void AsyncPacketHandler::report_polling_error(const std::string& text) {
    // The polling thread has no caller to hand an error to. Print it, once
    // per run of the same error, so a failing device does not flood the log.
    if (text == last_polling_error) {
        ++polling_error_repeats;
        return;
    }
    if (polling_error_repeats != 0)
        std::cerr << app_utils::make_string("polling: the previous error repeated", polling_error_repeats, "times")
                  << std::endl;
    std::string line = last_line(text);
    line.erase(0, line.find_first_not_of(' '));
    std::cerr << app_utils::make_string("polling:", line) << std::endl;
    last_polling_error = text;
    polling_error_repeats = 0;
}

AsyncPacketHandler::microseconds AsyncPacketHandler::get_polling_acquisition_time() const {
    std::lock_guard lock(polling_times_mutex);
    if (polling_acquisition_times.empty()) return microseconds::zero();
    microseconds total{0};
    for (const auto& d : polling_acquisition_times)
        total += d;
    return total / static_cast<int64_t>(polling_acquisition_times.size());
}

// --- Auto-connect --------------------------------------------------------------------------

void AsyncPacketHandler::set_auto_connect(bool on, milliseconds period) {
    VORN_LOG(on, period);
    check_period("the auto-connect period", period);
    auto_connect.store(on);
    auto_connect_period_ms.store(period.count());
    std::unique_ptr<std::jthread> ended;
    {
        std::lock_guard lock(auto_connect_thread_mutex);
        const bool on_self = std::this_thread::get_id() == auto_connect_thread_id.load();
        // A loop that has run out (switched off from its own thread) makes room.
        if (auto_connect_thread && !on_self && !auto_connect_loop_running.load())
            ended = std::move(auto_connect_thread);
        if (on && !auto_connect_thread) {
            auto_connect_loop_running.store(true);
            auto_connect_thread =
                std::make_unique<std::jthread>([this](std::stop_token stop) { auto_connect_loop(stop); });
        } else if (!on && auto_connect_thread && !on_self) {
            ended = std::move(auto_connect_thread);
        }
    }
    {
        std::lock_guard lock(auto_connect_mutex);
        auto_connect_cv.notify_all();
        auto_connect_pause_cv.notify_all();
    }
    if (ended) {
        ended->request_stop();
        {
            std::lock_guard lock(auto_connect_mutex);
            auto_connect_cv.notify_all();
            auto_connect_pause_cv.notify_all();
        }
        get_time_source()->notify_waiting_threads();
        ended->join();
    }
}

bool AsyncPacketHandler::has_auto_connect_thread() const {
    std::lock_guard lock(auto_connect_thread_mutex);
    return auto_connect_thread && auto_connect_thread->joinable() && auto_connect_loop_running.load();
}

void AsyncPacketHandler::auto_connect_loop(std::stop_token stop) {
    auto_connect_thread_id.store(std::this_thread::get_id());
    {
        // Its creator stores the thread object under this lock.
        std::lock_guard lock(auto_connect_thread_mutex);
    }
    auto off = [&] { return !auto_connect.load() || stop.stop_requested(); };
    while (!off()) {
        if (!is_connected()) {
            // Never wait for the connect lock: its holder may be about to
            // switch auto-connect off and join this thread. A busy lock means
            // someone else is connecting; try again after the pause.
            // Looked at again under the lock: a connect that won the lock meanwhile
            // leaves a live link, which another connect would take down.
            if (auto lock = get_connect_lock(true); lock.owns_lock() && !is_connected()) {
                try {
                    connect();
                } catch (const std::exception& e) {
                    VORN_LOG("  autoconnect:", last_line(e.what()));
                }
            }
            // Only switching auto-connect off cuts the pause short: a failed
            // attempt must not be retried at once.
            auto_connect_pause(get_auto_connect_period(), off);
        } else {
            std::unique_lock lock(auto_connect_mutex);
            auto_connect_cv.wait(lock, [&] { return off() || !is_connected(); });
        }
    }
    auto_connect_thread_id.store(std::thread::id{});
    auto_connect_loop_running.store(false);
}

void AsyncPacketHandler::auto_connect_pause(milliseconds period, const std::function<bool()>& off) {
    if (!on_real_clock()) {
        // A simulated clock wakes its sleepers when auto-connect is switched off.
        get_time_source()->sleep_for(period, off);
        return;
    }
    // The real clock's sleeps run their whole length: whoever switches auto-connect
    // off (a disconnect) joins this thread and would wait out the rest of the period.
    // In slices: a period of years must not overflow the condition variable's clock.
    constexpr milliseconds longest_slice = std::chrono::hours(1);
    std::unique_lock lock(auto_connect_mutex);
    for (milliseconds left = period; left > milliseconds::zero(); left -= longest_slice)
        if (auto_connect_pause_cv.wait_for(lock, std::min(left, longest_slice), off)) return;
}

bool AsyncPacketHandler::wait_until_connected(milliseconds poll, const milliseconds* timeout) {
    const auto source = get_time_source();
    const auto start = source->time_now();
    const auto end = timeout ? saturating_deadline(start, std::max(*timeout, milliseconds::zero())) : time_point::max();
    // A thread with an interruption check looks at it at least every slice.
    const microseconds step =
        has_interruption_check() ? std::min<microseconds>(poll, interruption_slice) : microseconds(poll);
    auto next_poll = start;
    while (true) {
        if (source->time_now() >= next_poll) {
            if (is_connected()) return true;
            next_poll = saturating_deadline(source->time_now(), poll);
        }
        source->sleep_for(step);
        check_interruption();
        if (timeout && end < source->time_now()) return false;
    }
}

// --- Run-in-loop ---------------------------------------------------------------------------

void AsyncPacketHandler::setRunInLoop(const std::function<void()>& f, milliseconds period, bool start_reader) {
    if (!f) {
        std::lock_guard lock(handles_mutex);
        run_in_loop_func.reset();
        return;
    }
    auto run = std::make_shared<run_in_loop_t>(run_in_loop_t{f, period, time_now()});
    {
        std::lock_guard lock(handles_mutex);
        run_in_loop_func = std::move(run);
    }
    if (start_reader) start_background_thread_if_needed(true);
}

bool AsyncPacketHandler::has_run_in_loop_func() const { return load_handle(run_in_loop_func) != nullptr; }

}  // namespace vorn

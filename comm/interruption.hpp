#pragma once
// Interruption of blocking waits by the waiting thread's owner.
//
// A thread may install a check for the length of a scope (ScopedInterruptionCheck). The
// blocking waits of the host endpoint (reply waits, waits for a connection) and the host's
// waits on a simulation (runs, waits in simulated time, reads handed to the sim thread)
// then wake at least every interruption_slice and run the check, with no lock of theirs
// held; a check that raises ends the wait with its exception. The Python layer installs
// one on the interpreter's main thread that lets a pending KeyboardInterrupt end a call,
// and one on the workers of asynchronous results that ends an operation nobody waits for
// any more; the waits on simulations that a host ends as a whole add theirs in front of
// the thread's own. A thread without a check waits as before: nothing is sliced.

#include <chrono>
#include <functional>

namespace vorn {

/// How long a wait of a thread with a check goes at most without running it.
inline constexpr std::chrono::milliseconds interruption_slice{50};

/// Installs `check` for the calling thread until the end of the scope; the check it
/// replaces comes back then (scopes nest). With `keep_installed` the check it covers
/// still runs, after `check`: a reason of its own to end the waits, beside the thread's.
class ScopedInterruptionCheck {
public:
    explicit ScopedInterruptionCheck(std::function<void()> check, bool keep_installed = false);
    ~ScopedInterruptionCheck();
    ScopedInterruptionCheck(const ScopedInterruptionCheck&) = delete;
    ScopedInterruptionCheck& operator=(const ScopedInterruptionCheck&) = delete;

private:
    std::function<void()> previous;
};

/// The calling thread has a check installed.
bool has_interruption_check();

/// Runs the calling thread's check, if any; its exception ends the caller's wait.
void check_interruption();

}  // namespace vorn

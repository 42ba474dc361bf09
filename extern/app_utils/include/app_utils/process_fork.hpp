#pragma once
// What a child of fork() inherits from its parent.
//
// A child of fork() runs only the thread that forked. Every other thread of the parent is
// gone from it, yet whatever they left behind is copied: a lock one of them held stays held
// for ever, a condition variable it waited on counts it as a waiter for ever (destroying it
// waits for that waiter), and joining it fails. So nothing the child does may join, lock,
// signal or destroy what the parent's threads used.
//
// Objects note the process generation they were built in. In a child, an object of an
// earlier generation is the parent's: it is refused when used and left as it is, never
// destroyed, when its last owner in the child lets it go (its memory is the child's copy
// of the parent's, which the child's exit gives back). Process-wide state starts afresh in
// the child: a lock or a table as an object of per_process(), anything else through an
// action registered with at_fork_in_child; both leave the parent's state as it was.
//
// Threads: process_generation() and per_process() on any thread; at_fork_in_child too, but
// an action registered while another thread forks may miss that fork: register at load
// time, as per_process() does. The actions run in the child, on the forking thread, inside
// fork() itself, and take no lock of their own.

#include <cstdint>

namespace app_utils {

/// The forks that separate this process from the one that loaded this library: 0 there, 1
/// in its children, 2 in theirs.
std::uint64_t process_generation() noexcept;

/// True for an object built in `generation` (a process_generation() read when it was built)
/// that this process inherited from the one it was forked from.
inline bool inherited_from_parent(std::uint64_t generation) noexcept { return generation != process_generation(); }

/// Runs `renew` in the child of every later fork, after the generation has moved on.
void at_fork_in_child(void (*renew)()) noexcept;

/// The process's one T of `Tag`, never destroyed: threads may still use it while the
/// statics are torn down. A child of every later fork gets a new one, as a thread of the
/// parent that the child does not have may hold its lock or be changing it; the parent's
/// stays as it was, for what the child inherited that points into it.
///
/// Built, and its renewal registered, when the library that uses it is loaded, not at its
/// first use: a first use on another thread at the moment of a fork would otherwise
/// register the renewal too late for that fork (the child keeps the parent's T) or be
/// halfway through building it (the child waits for ever on the unfinished build).
template <class T, class Tag = T>
T& per_process();

namespace detail {

// Its initializer runs at load time, in every library that uses per_process<T, Tag>().
template <class T, class Tag>
inline const bool per_process_loaded = (per_process<T, Tag>(), true);

}  // namespace detail

template <class T, class Tag>
T& per_process() {
    static T* current = [] {
        at_fork_in_child([] { current = new T; });
        return new T;
    }();
    static_cast<void>(&detail::per_process_loaded<T, Tag>);
    return *current;
}

}  // namespace app_utils

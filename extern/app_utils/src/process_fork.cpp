#include "app_utils/process_fork.hpp"

#include <pthread.h>

#include <atomic>

namespace app_utils {

namespace {

std::atomic<std::uint64_t> generation{0};

void count_fork() { generation.fetch_add(1, std::memory_order_relaxed); }

// The count comes first among the actions of a child, whichever registers first.
void count_forks() {
    // Refused only when memory runs out at load time; the process does not get far then.
    [[maybe_unused]] static const int refused = pthread_atfork(nullptr, nullptr, &count_fork);
}

// Counted from the load on, so that every fork after it is counted.
[[maybe_unused]] const bool counting = (count_forks(), true);

}  // namespace

std::uint64_t process_generation() noexcept { return generation.load(std::memory_order_relaxed); }

void at_fork_in_child(void (*renew)()) noexcept {
    count_forks();
    // Refused only when memory runs out; the process does not get far then.
    [[maybe_unused]] const int refused = pthread_atfork(nullptr, nullptr, renew);
}

}  // namespace app_utils

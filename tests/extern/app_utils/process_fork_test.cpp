// What a child of fork() inherits: the fork count, and the process-wide objects it gets
// afresh, whenever their first use comes.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "app_utils/process_fork.hpp"

namespace {

struct first_used_as_the_fork_comes_t {
    int value = 0;
};

std::atomic<bool> use_in_fork{false};
first_used_as_the_fork_comes_t* used_in_fork = nullptr;

// Runs inside fork(), after the C library has counted the actions the child will run: a
// first use here is one that another thread makes just as this one forks.
void use_as_the_fork_comes() {
    if (use_in_fork.exchange(false)) used_in_fork = &app_utils::per_process<first_used_as_the_fork_comes_t>();
}

/// The exit status of a child that runs `check`: 0 when it returned true.
template <class Check>
int status_of_child(Check check) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a child that hangs ends, and fails the test
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProcessFork, AChildCountsTheForkAndItsChildrenCountTheirs) {
    const std::uint64_t generation = app_utils::process_generation();
    EXPECT_EQ(status_of_child([&] {
                  return app_utils::process_generation() == generation + 1 &&
                         status_of_child([&] { return app_utils::process_generation() == generation + 2; }) == 0;
              }),
              0);
    EXPECT_EQ(app_utils::process_generation(), generation);
}

TEST(ProcessFork, AChildGetsItsOwnProcessWideObjectAlsoWhenItsFirstUseMeetsTheFork) {
    ASSERT_EQ(pthread_atfork(&use_as_the_fork_comes, nullptr, nullptr), 0);
    use_in_fork.store(true);
    const int status = status_of_child([] {
        auto& own = app_utils::per_process<first_used_as_the_fork_comes_t>();
        own.value = 1;
        return &own != used_in_fork;
    });
    ASSERT_NE(used_in_fork, nullptr);
    EXPECT_EQ(status, 0) << "the child kept the parent's object";
    EXPECT_EQ(&app_utils::per_process<first_used_as_the_fork_comes_t>(), used_in_fork);
    EXPECT_EQ(used_in_fork->value, 0);
}

}  // namespace

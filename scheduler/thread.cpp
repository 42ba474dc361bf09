/*
 * Starts host threads restricted to chosen cores, and builds the sets of cores and the policies
 * that pick them. A policy turns a worker's index into an affinity, which can be handed to the
 * thread constructor; the new thread applies it to itself before it runs the given function. The
 * destructor joins, so destroying a thread object blocks until that function has returned.
 */
#include "scheduler/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace marl {
namespace {

// cpu_set_t holds this many cores; higher indices are skipped.
constexpr size_t max_cores = CPU_SETSIZE;

class AnyOf final : public Thread::Affinity::Policy {
public:
    explicit AnyOf(Thread::Affinity&& affinity) : affinity_(std::move(affinity)) {}

    Thread::Affinity get(uint32_t, Allocator* allocator) const override {
        Thread::Affinity copy(allocator);
        copy.add(affinity_);
        return copy;
    }

private:
    Thread::Affinity affinity_;
};

class OneOf final : public Thread::Affinity::Policy {
public:
    explicit OneOf(Thread::Affinity&& affinity) : affinity_(std::move(affinity)) {}

    Thread::Affinity get(uint32_t thread_id, Allocator* allocator) const override {
        // An empty affinity must be answered first: the modulo below would divide by zero.
        if (affinity_.count() == 0) {
            return Thread::Affinity(allocator);
        }
        // The index wraps round: with cores {4, 6, 7}, worker 5 takes index 5 % 3 = 2, which is
        // core 7.
        return Thread::Affinity({affinity_[thread_id % affinity_.count()]}, allocator);
    }

private:
    Thread::Affinity affinity_;
};

void apply_affinity(const Thread::Affinity& affinity) {
    if (affinity.count() == 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < affinity.count(); ++i) {
        if (affinity[i] < max_cores) {
            CPU_SET(affinity[i], &set);
        }
    }
    // The constructor calls this from inside the new thread, so pthread_self() is that thread and
    // not its creator.
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

}  // namespace

std::shared_ptr<Thread::Affinity::Policy> Thread::Affinity::Policy::anyOf(Affinity&& affinity, Allocator* allocator) {
    return allocator->make_shared<AnyOf>(std::move(affinity));
}

std::shared_ptr<Thread::Affinity::Policy> Thread::Affinity::Policy::oneOf(Affinity&& affinity, Allocator* allocator) {
    return allocator->make_shared<OneOf>(std::move(affinity));
}

Thread::Affinity::Affinity(Allocator* allocator) : cores_(allocator) {}

Thread::Affinity::Affinity(std::initializer_list<Core> cores, Allocator* allocator) : cores_(allocator) {
    for (Core core : cores) {
        cores_.push_back(core);
    }
}

Thread::Affinity Thread::Affinity::all(Allocator* allocator) {
    Affinity affinity(allocator);
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread. If the call fails the affinity stays empty, which
    // apply_affinity takes as no restriction.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (size_t core = 0; core < max_cores; ++core) {
            if (CPU_ISSET(core, &set)) {
                affinity.cores_.push_back(static_cast<Core>(core));
            }
        }
    }
    return affinity;
}

Thread::Affinity& Thread::Affinity::add(const Affinity& other) {
    for (Core core : other.cores_) {
        // Skipping cores already held keeps the set free of duplicates: {3, 1} plus {1, 2} ends as
        // {1, 2, 3}.
        if (std::find(cores_.begin(), cores_.end(), core) == cores_.end()) {
            cores_.push_back(core);
        }
    }
    std::sort(cores_.begin(), cores_.end());
    return *this;
}

Thread::Affinity& Thread::Affinity::remove(const Affinity& other) {
    // Walks from the end, so an erase shifts only elements already checked and no core is passed
    // over.
    for (size_t i = cores_.size(); i > 0; --i) {
        if (std::find(other.cores_.begin(), other.cores_.end(), cores_[i - 1]) != other.cores_.end()) {
            cores_.erase(i - 1);
        }
    }
    return *this;
}

Thread::Thread(Affinity&& affinity, Func&& func)
    : thread_([affinity = std::move(affinity), func = std::move(func)] {
          apply_affinity(affinity);
          func();
      }) {}

Thread::~Thread() {
    // Destroying a joinable std::thread terminates the program; a default-constructed, moved-from
    // or already joined one has nothing to wait for.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Thread::join() { thread_.join(); }

void Thread::setName(const char* format, ...) {
    char name[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(name, sizeof(name), format, arguments);
    va_end(arguments);
    // The kernel keeps 15 characters and refuses longer names outright.
    name[15] = '\0';
    pthread_setname_np(pthread_self(), name);
}

unsigned int Thread::numLogicalCPUs() {
    // sysconf returns -1 on failure; the result is then 1, never 0.
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned int>(count) : 1;
}

}  // namespace marl

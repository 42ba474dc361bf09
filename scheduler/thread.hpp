// Host threads of the scheduler's worker threads, with CPU affinity.
#pragma once

#include "scheduler/allocator.hpp"
#include "scheduler/containers.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace marl {

class Thread {
public:
    using Func = std::function<void()>;

    // A set of CPU cores, kept sorted once `add` has run.
    class Affinity {
    public:
        using Core = uint16_t;

        // Which cores worker thread `thread_id` may run on.
        class Policy {
        public:
            virtual ~Policy() = default;

            // Every worker gets the whole affinity.
            static std::shared_ptr<Policy> anyOf(Affinity&& affinity, Allocator* allocator = Allocator::Default);
            // Worker i gets the single core at index i mod count (none when
            // the affinity is empty).
            static std::shared_ptr<Policy> oneOf(Affinity&& affinity, Allocator* allocator = Allocator::Default);

            virtual Affinity get(uint32_t thread_id, Allocator* allocator) const = 0;
        };

        explicit Affinity(Allocator* allocator = Allocator::Default);
        Affinity(std::initializer_list<Core> cores, Allocator* allocator = Allocator::Default);

        // The cores the calling thread may run on.
        static Affinity all(Allocator* allocator = Allocator::Default);

        // Appends the cores of `other` that are missing, then sorts.
        Affinity& add(const Affinity& other);
        // Drops the cores that `other` holds.
        Affinity& remove(const Affinity& other);

        size_t count() const { return cores_.size(); }
        Core operator[](size_t index) const { return cores_[index]; }

    private:
        containers::vector<Core, 32> cores_;
    };

    Thread() = default;
    // Starts a host thread that first restricts itself to `affinity` (an
    // empty affinity leaves it unrestricted), then runs `func`.
    Thread(Affinity&& affinity, Func&& func);
    Thread(Thread&&) = default;
    Thread& operator=(Thread&&) = default;
    ~Thread();

    void join();

    // Names the calling thread from a printf-style format (the system keeps
    // the first 15 characters).
    static void setName(const char* format, ...) __attribute__((format(printf, 1, 2)));

    static unsigned int numLogicalCPUs();

private:
    std::thread thread_;
};

}  // namespace marl

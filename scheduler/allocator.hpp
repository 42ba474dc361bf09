// Memory of the fiber scheduler and of fiber events.
//
// Every byte the scheduler, its fibers, their stacks and the events use comes
// through a marl::Allocator, so that a test or a tool can wrap the allocator and
// see exactly what the kernel holds. One process-wide DefaultAllocator serves
// every scheduler of the system.
//
// Threads: the default allocator keeps no state besides the page size, which is
// read at load time, so any thread may call it. TrackedAllocator serialises its
// statistics with its own mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace marl {

// What an allocation is for. The numeric values are the kinds' indices in
// TrackedAllocator::UsageStats.
enum class AllocationUsage : uint8_t {
    undefined = 0,
    stack = 1,   // fiber stacks
    create = 2,  // single objects made through Allocator::create and friends
    vector = 3,  // storage of containers::vector
    list = 4,    // chunks of containers::list
    stl = 5,     // nodes and blocks of standard containers (StlAllocator)
    count = 6,
};

struct AllocationRequest {
    size_t size = 0;
    size_t alignment = 0;  // 0 or 1: what malloc gives
    bool use_guards = false;
    AllocationUsage usage = AllocationUsage::undefined;
};

// The pointer and the request that produced it: freeing takes the whole
// allocation, so memory is always released exactly the way it was obtained.
struct Allocation {
    void* ptr = nullptr;
    AllocationRequest request;
};

// The operating system's page size, read once when the library is loaded.
size_t pageSize();

class Allocator {
public:
    // The process-wide allocator every scheduler configuration names.
    static Allocator* Default;

    // Deletes `count` objects made through an allocator.
    struct Deleter {
        Allocator* allocator = nullptr;
        size_t count = 0;

        Deleter() = default;
        Deleter(Allocator* a, size_t n) : allocator(a), count(n) {}

        template <typename T>
        void operator()(T* object) const;
    };

    template <typename T>
    using unique_ptr = std::unique_ptr<T, Deleter>;

    virtual ~Allocator() = default;

    virtual Allocation allocate(const AllocationRequest& request) = 0;
    virtual void free(const Allocation& allocation) = 0;

    template <typename T, typename... Args>
    T* create(Args&&... args);

    template <typename T>
    void destroy(T* object);

    template <typename T, typename... Args>
    unique_ptr<T> make_unique(Args&&... args);

    // `count` objects built from the same arguments, freed as one block.
    template <typename T, typename... Args>
    unique_ptr<T> make_unique_n(size_t count, Args&&... args);

    // The object comes from this allocator; the control block of the
    // shared pointer from the standard one.
    template <typename T, typename... Args>
    std::shared_ptr<T> make_shared(Args&&... args);

protected:
    constexpr Allocator() = default;

private:
    template <typename T>
    static constexpr AllocationRequest object_request(size_t count) {
        AllocationRequest request;
        request.size = sizeof(T) * count;
        request.alignment = alignof(T);
        request.usage = AllocationUsage::create;
        return request;
    }
};

// malloc, aligned malloc and guarded page mappings. Running out of memory
// raises std::bad_alloc: a null stack or object would only crash later.
class DefaultAllocator final : public Allocator {
public:
    constexpr DefaultAllocator() = default;

    Allocation allocate(const AllocationRequest& request) override;
    void free(const Allocation& allocation) override;
};

// Counts live allocations and their bytes per usage kind, then forwards to
// the allocator it wraps.
class TrackedAllocator final : public Allocator {
public:
    struct UsageStats {
        size_t count = 0;  // live allocations
        size_t bytes = 0;  // their requested sizes
    };

    struct Stats {
        std::array<UsageStats, static_cast<size_t>(AllocationUsage::count)> by_usage{};

        size_t num_allocations() const;
        size_t bytes_allocated() const;
    };

    explicit TrackedAllocator(Allocator* wrapped) : wrapped_(wrapped) {}

    Stats stats();

    Allocation allocate(const AllocationRequest& request) override;
    void free(const Allocation& allocation) override;

private:
    Allocator* const wrapped_;
    std::mutex mutex_;
    Stats stats_;  // guarded by mutex_
};

// Adapter that lets standard containers draw from a marl::Allocator.
template <typename T>
struct StlAllocator {
    using value_type = T;

    Allocator* allocator;

    explicit StlAllocator(Allocator* a) : allocator(a) {}
    template <typename U>
    StlAllocator(const StlAllocator<U>& other) : allocator(other.allocator) {}

    T* allocate(size_t n) { return static_cast<T*>(allocator->allocate(request(n)).ptr); }
    void deallocate(T* p, size_t n) { allocator->free({p, request(n)}); }

    template <typename U>
    bool operator==(const StlAllocator<U>& other) const {
        return allocator == other.allocator;
    }

private:
    static AllocationRequest request(size_t n) {
        AllocationRequest r;
        r.size = sizeof(T) * n;
        r.alignment = alignof(T);
        r.usage = AllocationUsage::stl;
        return r;
    }
};

// ---------------------------------------------------------------------------

template <typename T>
void Allocator::Deleter::operator()(T* object) const {
    for (size_t i = 0; i < count; ++i) {
        object[i].~T();
    }
    allocator->free({object, object_request<T>(count)});
}

template <typename T, typename... Args>
T* Allocator::create(Args&&... args) {
    Allocation allocation = allocate(object_request<T>(1));
    try {
        return new (allocation.ptr) T(std::forward<Args>(args)...);
    } catch (...) {
        free(allocation);
        throw;
    }
}

template <typename T>
void Allocator::destroy(T* object) {
    object->~T();
    free({object, object_request<T>(1)});
}

template <typename T, typename... Args>
Allocator::unique_ptr<T> Allocator::make_unique(Args&&... args) {
    return unique_ptr<T>(create<T>(std::forward<Args>(args)...), Deleter{this, 1});
}

template <typename T, typename... Args>
Allocator::unique_ptr<T> Allocator::make_unique_n(size_t count, Args&&... args) {
    Allocation allocation = allocate(object_request<T>(count));
    T* objects = static_cast<T*>(allocation.ptr);
    size_t built = 0;
    try {
        for (; built < count; ++built) {
            new (&objects[built]) T(args...);
        }
    } catch (...) {
        while (built > 0) {
            objects[--built].~T();
        }
        free(allocation);
        throw;
    }
    return unique_ptr<T>(objects, Deleter{this, count});
}

template <typename T, typename... Args>
std::shared_ptr<T> Allocator::make_shared(Args&&... args) {
    T* object = create<T>(std::forward<Args>(args)...);
    return std::shared_ptr<T>(object, Deleter{this, 1});
}

}  // namespace marl

/*
 * Serves memory requests in three ways: plain malloc, malloc with manual alignment, or an
 * anonymous mapping fenced by inaccessible pages. The request's guard flag is checked first, then
 * its alignment, and freeing repeats the same choice from the request stored in the allocation. A
 * request altered between the two calls would therefore release the wrong address or length. The
 * tracking allocator updates its per-usage counters under a mutex and forwards the call to the
 * allocator it wraps.
 */
#include "scheduler/allocator.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace marl {
namespace {

size_t query_page_size() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

size_t pages_for(size_t bytes) { return (bytes + pageSize() - 1) / pageSize(); }

Allocation allocate_guarded(const AllocationRequest& request) {
    const size_t page = pageSize();
    // Two extra pages hold the guards: with 4096-byte pages, 5000 bytes round up to 2 pages, so 4
    // are mapped.
    const size_t length = (pages_for(request.size) + 2) * page;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* start = static_cast<char*>(mapping);
    if (mprotect(start, page, PROT_NONE) != 0 || mprotect(start + length - page, page, PROT_NONE) != 0) {
        munmap(mapping, length);
        throw std::bad_alloc();
    }
    return {start + page, request};
}

// The block start is kept right behind the requested bytes, so that freeing
// needs nothing but the allocation itself.
Allocation allocate_aligned(const AllocationRequest& request) {
    void* block = std::malloc(request.size + request.alignment + sizeof(void*));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<uintptr_t>(block);
    // Rounds up to a multiple of the alignment: start 1008 with alignment 64 gives 1024. The
    // padding stays below the alignment, so the block still has room for the pointer behind the
    // data.
    const uintptr_t aligned = (start + request.alignment - 1) / request.alignment * request.alignment;
    auto* result = reinterpret_cast<char*>(aligned);
    // Copied bytewise because the requested size may leave this slot unaligned for a pointer.
    std::memcpy(result + request.size, &block, sizeof(block));
    return {result, request};
}

// Constant-initialized through its constexpr constructor, so it is usable even during other static
// initialization.
DefaultAllocator default_allocator;

// Read while the library loads, before any scheduler exists.
[[maybe_unused]] const size_t page_size_at_load = pageSize();

}  // namespace

Allocator* Allocator::Default = &default_allocator;

size_t pageSize() {
    static const size_t size = query_page_size();
    return size;
}

Allocation DefaultAllocator::allocate(const AllocationRequest& request) {
    if (request.use_guards) {
        return allocate_guarded(request);
    }
    if (request.alignment > 1) {
        return allocate_aligned(request);
    }
    void* result = std::malloc(request.size);
    // malloc may return null for zero bytes, which is not a failure.
    if (result == nullptr && request.size != 0) {
        throw std::bad_alloc();
    }
    return {result, request};
}

void DefaultAllocator::free(const Allocation& allocation) {
    const AllocationRequest& request = allocation.request;
    if (request.use_guards) {
        // Steps back over the leading guard page and recomputes the mapped length, so both guards
        // are unmapped too.
        munmap(static_cast<char*>(allocation.ptr) - pageSize(), (pages_for(request.size) + 2) * pageSize());
    } else if (request.alignment > 1) {
        void* block = nullptr;
        std::memcpy(&block, static_cast<char*>(allocation.ptr) + request.size, sizeof(block));
        std::free(block);
    } else {
        std::free(allocation.ptr);
    }
}

size_t TrackedAllocator::Stats::num_allocations() const {
    size_t total = 0;
    for (const UsageStats& usage : by_usage) {
        total += usage.count;
    }
    return total;
}

size_t TrackedAllocator::Stats::bytes_allocated() const {
    size_t total = 0;
    for (const UsageStats& usage : by_usage) {
        total += usage.bytes;
    }
    return total;
}

TrackedAllocator::Stats TrackedAllocator::stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made while the lock is held, giving the caller a consistent snapshot.
    return stats_;
}

Allocation TrackedAllocator::allocate(const AllocationRequest& request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        UsageStats& usage = stats_.by_usage[static_cast<size_t>(request.usage)];
        usage.count += 1;
        usage.bytes += request.size;
    }
    return wrapped_->allocate(request);
}

void TrackedAllocator::free(const Allocation& allocation) {
    {
        // The lock covers only the counters and is released before the wrapped allocator runs.
        std::lock_guard<std::mutex> lock(mutex_);
        UsageStats& usage = stats_.by_usage[static_cast<size_t>(allocation.request.usage)];
        usage.count -= 1;
        usage.bytes -= allocation.request.size;
    }
    wrapped_->free(allocation);
}

}  // namespace marl

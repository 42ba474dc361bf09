// The default allocator's three paths, the tracked allocator and the
// allocator-aware containers.
#include "scheduler/allocator.hpp"
#include "scheduler/containers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

namespace marl {
namespace {

// Whether `length` bytes at `address` can be read, found without touching
// them: write(2) from an inaccessible buffer fails with EFAULT.
bool readable(const void* address, size_t length) {
    // The pipe is a scratch target that is never drained, so a length beyond its capacity would
    // block in write. The callers in these tests ask for one page at most.
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    // A short count also means unreadable: if only the first part of the range is accessible,
    // write may return fewer bytes than asked instead of failing.
    const bool ok = write(fds[1], address, length) == static_cast<ssize_t>(length);
    close(fds[0]);
    close(fds[1]);
    return ok;
}

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct RequestCase {
    const char* name;
    size_t size;
    size_t alignment;
};

class DefaultAllocatorPaths : public ::testing::TestWithParam<RequestCase> {};

TEST_P(DefaultAllocatorPaths, ResultIsAlignedWritableAndFreedAsReturned) {
    const RequestCase& c = GetParam();
    AllocationRequest request;
    request.size = c.size;
    request.alignment = c.alignment;
    Allocation allocation = Allocator::Default->allocate(request);
    ASSERT_NE(allocation.ptr, nullptr);
    EXPECT_EQ(allocation.request.size, c.size);
    EXPECT_EQ(allocation.request.alignment, c.alignment);
    // Alignments 0 and 1 skip these checks: a remainder by 0 is undefined, and the word behind the
    // requested bytes exists only on the aligned path.
    if (c.alignment > 1) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(allocation.ptr) % c.alignment, 0u);
        // The aligned path keeps the block start behind the requested bytes,
        // no further than alignment - 1 bytes below the result.
        uintptr_t block = 0;
        // The stored word may itself be misaligned, hence the memcpy. With size 3 and alignment 2
        // the result is even, so the word starts at an odd address.
        std::memcpy(&block, static_cast<char*>(allocation.ptr) + c.size, sizeof(block));
        EXPECT_LE(block, reinterpret_cast<uintptr_t>(allocation.ptr));
        // For alignment 16 the distance is 0 to 15. A block start above the result would wrap this
        // unsigned subtraction to a huge value and fail here too.
        EXPECT_LT(reinterpret_cast<uintptr_t>(allocation.ptr) - block, c.alignment);
    }
    // Writes exactly the requested bytes, so the block start stored behind them is still intact
    // when the allocation is freed.
    std::memset(allocation.ptr, 0xa5, c.size);
    Allocator::Default->free(allocation);
}

INSTANTIATE_TEST_SUITE_P(Allocator, DefaultAllocatorPaths,
                         ::testing::Values(RequestCase{"malloc_without_alignment", 24, 0},
                                           RequestCase{"malloc_alignment_one", 24, 1}, RequestCase{"aligned_two", 3, 2},
                                           RequestCase{"aligned_sixteen", 40, 16},
                                           RequestCase{"aligned_page", 100, 4096},
                                           RequestCase{"fiber_stack", 1024 * 1024, 16}),
                         [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(Allocator, GuardedRequestSitsBetweenTwoInaccessiblePages) {
    const size_t page = pageSize();
    EXPECT_EQ(page, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    AllocationRequest request;
    // One byte is enough to get a whole usable page: the checks below read a full page from the
    // result, then probe the page on each side of it.
    request.size = 1;
    request.use_guards = true;
    Allocation allocation = Allocator::Default->allocate(request);
    auto* usable = static_cast<char*>(allocation.ptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(usable) % page, 0u);
    EXPECT_TRUE(readable(usable, page));
    EXPECT_FALSE(readable(usable - page, page));
    EXPECT_FALSE(readable(usable + page, page));
    Allocator::Default->free(allocation);
    // The probe never dereferences the address, so it can still be made after the free. It expects
    // the usable page to be inaccessible by then, not just returned to a heap.
    EXPECT_FALSE(readable(usable, page));
}

TEST(Allocator, TrackedAllocatorCountsLiveAllocationsPerUsage) {
    TrackedAllocator tracked(Allocator::Default);
    struct Pair {
        double a;
        double b;
    };
    {
        // Three allocations hold 1 + 1 + 3 = 5 objects. With two 8-byte doubles a Pair takes 16
        // bytes, so the create usage shows 80 bytes and the total with the stack is 4176.
        auto object = tracked.make_unique<Pair>();
        auto shared = tracked.make_shared<Pair>();
        auto many = tracked.make_unique_n<Pair>(3);
        AllocationRequest stack_request;
        stack_request.size = 4096;
        stack_request.alignment = 16;
        stack_request.usage = AllocationUsage::stack;
        Allocation stack = tracked.allocate(stack_request);
        const auto stats = tracked.stats();
        EXPECT_EQ(stats.by_usage[size_t(AllocationUsage::create)].count, 3u);
        EXPECT_EQ(stats.by_usage[size_t(AllocationUsage::create)].bytes, 5 * sizeof(Pair));
        EXPECT_EQ(stats.by_usage[size_t(AllocationUsage::stack)].count, 1u);
        EXPECT_EQ(stats.bytes_allocated(), 5 * sizeof(Pair) + 4096);
        // The stack has no owner and must go back by hand. The three smart pointers give theirs
        // back at the end of this block, which is why the final count is read outside it.
        tracked.free(stack);
    }
    EXPECT_EQ(tracked.stats().num_allocations(), 0u);
}

TEST(Containers, VectorKeepsNElementsInPlaceThenGrowsToTwiceTheNeed) {
    TrackedAllocator tracked(Allocator::Default);
    containers::vector<std::string, 2> v(&tracked);
    // Rows must be in ascending size, because one vector grows through all of them. A need of 3
    // gives 8 rather than 6, which fits a minimum of 8, while a need of 9 gives 18.
    const std::vector<std::pair<size_t, size_t>> size_to_capacity = {{1, 2}, {2, 2}, {3, 8}, {8, 8}, {9, 18}};
    for (const auto& [size, capacity] : size_to_capacity) {
        while (v.size() < size) {
            v.push_back(std::to_string(v.size()));
        }
        EXPECT_EQ(v.cap(), capacity) << "size " << size;
        // The count stays at 1 after the second growth, from 8 to 18, so the previous block must
        // have been freed.
        EXPECT_EQ(tracked.stats().by_usage[size_t(AllocationUsage::vector)].count, size > 2 ? 1u : 0u);
    }
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i], std::to_string(i));
    }
    containers::vector<std::string, 2> moved(std::move(v));
    EXPECT_EQ(moved.size(), 9u);
    EXPECT_EQ(moved.back(), "8");
    // Erasing by index keeps the order of the rest: "0" goes and "1" becomes the front.
    moved.erase(0);
    EXPECT_EQ(moved.front(), "1");
    moved.clear();
    containers::vector<std::string, 2> other(&tracked);
    // Despite its name, the source is a live vector that has just been cleared, not one that was
    // moved from.
    other = moved;
    EXPECT_TRUE(other.empty());
}

TEST(Containers, ListRecyclesEntriesAndFreesChunksOnlyWithTheList) {
    TrackedAllocator tracked(Allocator::Default);
    {
        containers::list<int> list(&tracked);
        std::vector<containers::list<int>::iterator> entries;
        // Each value equals its index in entries, so the erasures below take out values 4 and 8.
        // The ninth insertion is the one that needs a second chunk.
        for (int i = 0; i < 9; ++i) {
            entries.push_back(list.emplace_front(i));
        }
        EXPECT_EQ(list.capacity(), 16u);  // a chunk of 8, then one of 8 more
        EXPECT_EQ(tracked.stats().by_usage[size_t(AllocationUsage::list)].count, 2u);
        list.erase(entries[4]);
        list.erase(entries[8]);
        std::vector<int> values(list.begin(), list.end());
        EXPECT_EQ(values, (std::vector<int>{7, 6, 5, 3, 2, 1, 0}));
        // Seven entries are left, and nine more make 16, which is exactly the capacity. The two
        // erased slots have to be reused, or a third chunk would appear.
        for (int i = 0; i < 9; ++i) {
            list.emplace_front(i);
        }
        EXPECT_EQ(list.size(), 16u);
        EXPECT_EQ(list.capacity(), 16u);
        EXPECT_EQ(tracked.stats().by_usage[size_t(AllocationUsage::list)].count, 2u);
    }
    // Erasing returned no chunk to the allocator, so this zero comes from the list's destructor at
    // the end of the block above.
    EXPECT_EQ(tracked.stats().num_allocations(), 0u);
}

}  // namespace
}  // namespace marl

// Allocator-aware containers of the fiber scheduler.
//
// vector<T, N> keeps its first N elements in place and grows through a
// marl::Allocator; list<T> recycles its entries through a free list and frees
// its chunks only when it is destroyed. Neither is thread-safe: the owner's lock
// guards them.
#pragma once

#include "scheduler/allocator.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace marl::containers {

// elements_ points either at buffer_ inside the object or at the block in storage_, whose pointer
// is null as long as the elements are in place. The first count_ slots hold constructed objects;
// the rest, up to capacity_, are raw memory.
template <typename T, size_t N>
class vector {
public:
    explicit vector(Allocator* allocator = Allocator::Default) : allocator_(allocator) {}

    // The member initializers have already made this an empty in-place vector, so the assignment
    // has valid state to clear and fill.
    vector(const vector& other) : allocator_(other.allocator_) { *this = other; }
    vector(vector&& other) noexcept : allocator_(other.allocator_) { *this = std::move(other); }

    template <size_t M>
    vector(const vector<T, M>& other) : allocator_(other.allocator()) {
        // M only decides where the source keeps its elements; a source with more than N elements
        // makes this vector allocate a block.
        copy_from(other.begin(), other.size());
    }

    ~vector() { free(); }

    vector& operator=(const vector& other) {
        if (this != &other) {
            clear();
            copy_from(other.begin(), other.size());
        }
        return *this;
    }

    vector& operator=(vector&& other) noexcept {
        if (this == &other) {
            return *this;
        }
        // The old block must go back before allocator_ is replaced below, because it belongs to
        // the allocator that supplied it.
        free();
        if (other.elements_ == other.in_place()) {
            // In-place elements are part of the other object and cannot be stolen, so they move
            // one by one. At most N of them exist, so they fit the buffer, and this vector keeps
            // its own allocator.
            for (size_t i = 0; i < other.count_; ++i) {
                new (&in_place()[i]) T(std::move(other.elements_[i]));
            }
            count_ = other.count_;
            other.clear();
        } else {
            // Steal the out-of-place block: elements keep their addresses.
            allocator_ = other.allocator_;
            elements_ = other.elements_;
            capacity_ = other.capacity_;
            count_ = other.count_;
            storage_ = other.storage_;
            // The source becomes an empty in-place vector; otherwise both destructors would free
            // the same block.
            other.elements_ = other.in_place();
            other.capacity_ = N;
            other.count_ = 0;
            other.storage_ = {};
        }
        return *this;
    }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        // May move every element to a new block, so pointers, references and iterators taken
        // earlier hold only while the capacity suffices.
        reserve(count_ + 1);
        T* slot = new (&elements_[count_]) T(std::forward<Args>(args)...);
        ++count_;
        return *slot;
    }

    void pop_back() {
        --count_;
        elements_[count_].~T();
    }

    // Removes the element at `index`, keeping the order of the others.
    void erase(size_t index) {
        // Shifts the tail down by move assignment, then drops the moved-from last slot: erasing
        // index 1 of a, b, c, d gives a, c, d. The index must be below count_.
        for (size_t i = index; i + 1 < count_; ++i) {
            elements_[i] = std::move(elements_[i + 1]);
        }
        pop_back();
    }

    // Destroys from the back and keeps the capacity, so refilling up to it allocates nothing.
    void clear() {
        while (count_ > 0) {
            pop_back();
        }
    }

    void resize(size_t n) {
        // Reserving once up front means the loop never reallocates. Added elements are
        // value-initialized, so numbers start at zero.
        reserve(n);
        while (count_ < n) {
            emplace_back();
        }
        while (count_ > n) {
            pop_back();
        }
    }

    // Grows to hold n elements: the capacity becomes the larger of 2n and 8.
    void reserve(size_t n) {
        if (n <= capacity_) {
            return;
        }
        // With N = 2, the third push asks for 3 and gets max(6, 8) = 8; the ninth asks for 9 and
        // gets 18. Doubling keeps repeated pushes from reallocating each time.
        const size_t capacity = std::max<size_t>(n * 2, 8);
        AllocationRequest request;
        request.size = sizeof(T) * capacity;
        request.alignment = alignof(T);
        request.usage = AllocationUsage::vector;
        Allocation allocation = allocator_->allocate(request);
        T* grown = static_cast<T*>(allocation.ptr);
        for (size_t i = 0; i < count_; ++i) {
            new (&grown[i]) T(std::move(elements_[i]));
            elements_[i].~T();
        }
        // The old block may go only now, after the last element has moved out of it. For in-place
        // elements this does nothing.
        release_storage();
        storage_ = allocation;
        elements_ = grown;
        capacity_ = capacity;
    }

    T& operator[](size_t i) { return elements_[i]; }
    const T& operator[](size_t i) const { return elements_[i]; }
    T& front() { return elements_[0]; }
    T& back() { return elements_[count_ - 1]; }
    const T& back() const { return elements_[count_ - 1]; }
    T* begin() { return elements_; }
    T* end() { return elements_ + count_; }
    const T* begin() const { return elements_; }
    const T* end() const { return elements_ + count_; }
    size_t size() const { return count_; }
    size_t cap() const { return capacity_; }
    bool empty() const { return count_ == 0; }
    Allocator* allocator() const { return allocator_; }

private:
    T* in_place() { return std::launder(reinterpret_cast<T*>(buffer_)); }

    // Appends, yet reserves only n, so callers must start with an empty vector. The count rises
    // after each construction, so it never covers an unbuilt element.
    void copy_from(const T* values, size_t n) {
        reserve(n);
        for (size_t i = 0; i < n; ++i) {
            new (&elements_[count_]) T(values[i]);
            ++count_;
        }
    }

    // Leaves elements_ and capacity_ stale; each caller must set them afterwards.
    void release_storage() {
        if (storage_.ptr != nullptr) {
            allocator_->free(storage_);
            storage_ = {};
        }
    }

    void free() {
        // Elements may live in the block, so their destructors run before it is released.
        clear();
        release_storage();
        elements_ = in_place();
        capacity_ = N;
    }

    Allocator* allocator_;
    size_t count_ = 0;
    size_t capacity_ = N;
    alignas(T) unsigned char buffer_[sizeof(T) * N];
    T* elements_ = in_place();
    Allocation storage_;
};

// Doubly linked list whose entries come from chunks of the allocator and are
// recycled through a free list; chunks are freed only when the list goes.
template <typename T>
class list {
public:
    // While an entry is on the free list, value holds no live object and only next is meaningful.
    struct entry {
        T value;
        entry* next;
        entry* prev;
    };

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        // A null entry is the end position, so it must be neither dereferenced nor advanced.
        explicit iterator(entry* e) : entry_(e) {}
        T& operator*() const { return entry_->value; }
        T* operator->() const { return &entry_->value; }
        iterator& operator++() {
            entry_ = entry_->next;
            return *this;
        }
        bool operator==(const iterator& other) const { return entry_ == other.entry_; }
        bool operator!=(const iterator& other) const { return entry_ != other.entry_; }
        entry* get() const { return entry_; }

    private:
        entry* entry_;
    };

    explicit list(Allocator* allocator = Allocator::Default) : allocator_(allocator) {}
    list(const list&) = delete;
    list& operator=(const list&) = delete;

    ~list() {
        // Entries live inside the chunks, so the values must be destroyed before any chunk is
        // freed.
        while (head_ != nullptr) {
            erase(iterator(head_));
        }
        while (chunks_ != nullptr) {
            // The record lies in the very block being freed, so its link is read first.
            chain* next = chunks_->next;
            allocator_->free(chunks_->allocation);
            chunks_ = next;
        }
    }

    template <typename... Args>
    iterator emplace_front(Args&&... args) {
        if (free_ == nullptr) {
            // Each new chunk matches the current capacity, with a minimum of 8: chunks of 8, 8, 16
            // and 32 bring the total to 8, 16, 32 and 64. Existing entries never move, so
            // iterators stay valid until their entry is erased.
            grow(std::max<size_t>(capacity_, 8));
        }
        entry* e = free_;
        free_ = free_->next;
        new (&e->value) T(std::forward<Args>(args)...);
        e->prev = nullptr;
        e->next = head_;
        if (head_ != nullptr) {
            head_->prev = e;
        }
        head_ = e;
        ++size_;
        return iterator(e);
    }

    // Unlinks in constant time without searching. The iterator must refer to a live entry of this
    // list.
    void erase(iterator it) {
        entry* e = it.get();
        if (e->prev != nullptr) {
            e->prev->next = e->next;
        } else {
            head_ = e->next;
        }
        if (e->next != nullptr) {
            e->next->prev = e->prev;
        }
        e->value.~T();
        // The link now leads into the free list, so a loop must not advance an iterator after
        // erasing it; fetch the next position beforehand or start again from begin().
        e->next = free_;
        e->prev = nullptr;
        free_ = e;
        --size_;
    }

    iterator begin() const { return iterator(head_); }
    iterator end() const { return iterator(nullptr); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

private:
    // One allocation per chunk: the entries, then the record that chains the
    // chunks for the destructor.
    struct chain {
        Allocation allocation;
        chain* next;
    };

    void grow(size_t count) {
        const size_t entries_bytes = sizeof(entry) * count;
        // Rounds up so the record after the entries is aligned. Eight 24-byte entries take 192
        // bytes; with 8-byte alignment, (192 + 7) / 8 * 8 stays 192.
        const size_t chain_offset = (entries_bytes + alignof(chain) - 1) / alignof(chain) * alignof(chain);
        AllocationRequest request;
        request.size = chain_offset + sizeof(chain);
        request.alignment = std::max(alignof(entry), alignof(chain));
        request.usage = AllocationUsage::list;
        Allocation allocation = allocator_->allocate(request);
        auto* bytes = static_cast<unsigned char*>(allocation.ptr);
        auto* entries = reinterpret_cast<entry*>(bytes);
        // Pushes each entry in front of the last, so the highest address is handed out first. No T
        // is constructed here.
        for (size_t i = 0; i < count; ++i) {
            entries[i].next = free_;
            entries[i].prev = nullptr;
            free_ = &entries[i];
        }
        chunks_ = new (bytes + chain_offset) chain{allocation, chunks_};
        capacity_ += count;
    }

    Allocator* allocator_;
    entry* head_ = nullptr;
    entry* free_ = nullptr;
    chain* chunks_ = nullptr;
    size_t size_ = 0;
    // Entries in all chunks, live or free; it shrinks for no erase.
    size_t capacity_ = 0;
};

}  // namespace marl::containers

#pragma once
// circular_vector_t<T>: a ring of fixed capacity that keeps the newest elements and
// overwrites the oldest once full.
//
// The storage grows up to `capacity`; from then on insertions overwrite in place and never
// allocate. Until the ring is full, `first` is 0 and the storage is oldest first; once full,
// `first` is (last + 1) mod capacity after every insertion. A default ring has capacity 0:
// it stays empty and refuses insertions; a capacity of 0 is also refused by the
// constructor and by reset (there is no slot to put anything in).
//
// Not synchronised: the owner serialises access.

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "app_utils/exception.hpp"

template <class T>
struct circular_vector_t {
    std::size_t capacity = 0;
    std::size_t first = 0;  // storage index of the oldest element
    std::size_t last = 0;   // storage index of the newest element
    std::vector<T> storage;

    template <class Ring, class Value>
    class basic_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        basic_iterator() = default;
        basic_iterator(Ring* ring, std::size_t index) : m_ring(ring), m_index(index) {}

        reference operator*() const {
            if (m_ring == nullptr || m_index >= m_ring->size()) APP_THROW(app_utils::Exception, "out of range access");
            return m_ring->storage.at((m_ring->first + m_index) % m_ring->capacity);
        }
        pointer operator->() const { return &**this; }
        basic_iterator& operator++() {
            ++m_index;
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator before = *this;
            ++m_index;
            return before;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) {
            return a.m_ring == b.m_ring && a.m_index == b.m_index;
        }

    private:
        Ring* m_ring = nullptr;
        std::size_t m_index = 0;
    };
    using iterator = basic_iterator<circular_vector_t, T>;
    using const_iterator = basic_iterator<const circular_vector_t, const T>;

    circular_vector_t() = default;
    explicit circular_vector_t(std::size_t new_capacity) { reset(new_capacity); }

    /// Empties the ring and gives it a new capacity, reserving all of it at once.
    void reset(std::size_t new_capacity) {
        if (new_capacity == 0) APP_THROW(app_utils::Exception, "circular vector capacity must be at least 1");
        capacity = new_capacity;
        clear();
        storage.reserve(capacity);
    }

    /// Empties the ring and keeps its capacity.
    void clear() noexcept {
        first = 0;
        last = 0;
        storage.clear();
    }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (capacity == 0) APP_THROW(app_utils::Exception, "circular vector has no capacity: reset it first");
        if (storage.size() < capacity) {
            storage.emplace_back(std::forward<Args>(args)...);
            last = storage.size() - 1;
            return storage.back();
        }
        last = (last + 1) % capacity;
        storage[last] = T(std::forward<Args>(args)...);
        if (last == first) first = (first + 1) % capacity;
        return storage[last];
    }
    T& push_back(const T& value) { return emplace_back(value); }
    T& push_back(T&& value) { return emplace_back(std::move(value)); }

    std::size_t size() const noexcept {
        if (storage.empty()) return 0;
        if (last >= first) return last - first + 1;
        return storage.size() - first + last + 1;
    }
    bool empty() const noexcept { return storage.empty(); }

    /// Element i counted from the oldest.
    T& operator[](std::size_t i) { return *iterator(this, i); }
    const T& operator[](std::size_t i) const { return *const_iterator(this, i); }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, size()); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

    /// The newest element.
    const T& back() const {
        if (last >= storage.size()) APP_THROW(app_utils::Exception, "empty buffer");
        return storage[last];
    }
    T& back() {
        if (storage.empty()) APP_THROW(app_utils::Exception, "empty buffer");
        return storage[last];
    }

    /// The storage, oldest first; only until the ring wraps (and again whenever the
    /// insertions since it was full are a multiple of the capacity).
    const std::vector<T>& as_vector() const {
        if (last < first)
            APP_THROW(app_utils::Exception,
                      "circular vector cannot be interpreted as a vector once it started wrapping around");
        return storage;
    }

    /// Same oldest slot and same storage; capacities and newest slots are not compared.
    friend bool operator==(const circular_vector_t& a, const circular_vector_t& b) {
        return a.first == b.first && a.storage == b.storage;
    }
};

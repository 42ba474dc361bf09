#pragma once
// Bounds-checked read cursor over a packet body, used by device command
// handlers and by host code that decodes replies. Every read checks first and
// copies second, so a short body raises "exceeding buffer capacity" instead of
// reading past its end.

#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "app_utils/exception.hpp"

namespace vorn::buffer {

// A read past the end of a packet body: the body is malformed. Its own type, so
// that a device can drop such a packet and go on while any other error still
// ends it.
class BufferOverrunException : public app_utils::Exception {
public:
    using Exception::Exception;
};

class BufferReader {
public:
    BufferReader(const std::byte* data, size_t size) : data_(data), size_(size) {}
    explicit BufferReader(std::span<const std::byte> body) : data_(body.data()), size_(body.size()) {}

    // Advances the index by n. Beyond the end it raises BufferOverrunException
    // "exceeding buffer capacity"; the index keeps the advanced value. Ending
    // exactly at the end is fine.
    void increment_index(size_t n);

    // Reads a value at the index (little-endian, as the wire carries it) and
    // moves past it.
    template <class T>
    requires std::is_trivially_copyable_v<T> T read() {
        const size_t at = index_;
        increment_index(sizeof(T));
        T value;
        std::memcpy(&value, data_ + at, sizeof(T));
        return value;
    }

    // The next n bytes as a view into the body, and moves past them.
    std::span<const std::byte> read_bytes(size_t n) {
        const size_t at = index_;
        increment_index(n);
        return {data_ + at, n};
    }

    // Everything not read yet (nothing once the index is past the end).
    std::span<const std::byte> rest() const {
        return index_ < size_ ? std::span(data_ + index_, size_ - index_) : std::span<const std::byte>{};
    }

    const std::byte* data() const { return data_; }
    size_t size() const { return size_; }
    size_t index() const { return index_; }
    size_t remaining() const { return index_ < size_ ? size_ - index_ : 0; }

private:
    const std::byte* data_;
    size_t size_;
    size_t index_ = 0;
};

}  // namespace vorn::buffer

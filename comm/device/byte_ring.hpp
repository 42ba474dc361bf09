// The receive ring of a serial transport: one writer (the receive interrupt or
// read thread) and one reader (the processing thread) of one device, which
// switch only where they block, so the indices are plain fields.
//
// It holds at most N - 1 bytes. A byte that finds it full is dropped and
// counted; the unread bytes stay (the framing decoder then finds the frame in
// progress broken and resynchronises on later bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace comm {

template <size_t N>
class byte_ring_t {
public:
    bool empty() const { return read_index == write_index; }
    bool full() const { return next(write_index) == read_index; }

    // False, and the byte dropped and counted, when the ring is full.
    bool push(std::byte b) {
        if (full()) {
            ++dropped;
            return false;
        }
        bytes[write_index] = b;
        write_index = next(write_index);
        return true;
    }

    // The oldest byte; the ring must not be empty.
    std::byte pop() {
        const std::byte b = bytes[read_index];
        read_index = next(read_index);
        return b;
    }

    void clear() { read_index = write_index = 0; }

    uint64_t read_index = 0;
    uint64_t write_index = 0;
    uint64_t dropped = 0;  // bytes that found the ring full
    std::array<std::byte, N> bytes{};

private:
    static uint64_t next(uint64_t index) { return index + 1 == N ? 0 : index + 1; }
};

}  // namespace comm

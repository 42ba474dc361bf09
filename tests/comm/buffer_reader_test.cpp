/*
 * Steps a reader through short byte strings and checks where its index ends up, which values it
 * decodes and when it throws. Running past the end must raise an exception instead of reading on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app_utils/exception.hpp"
#include "comm/buffer_reader.hpp"
#include "comm/support/bytes.hpp"

using vorn::buffer::BufferReader;
using namespace vorn::testing;

namespace {
// Returns whether the step threw the overrun exception; an exception of another type escapes and
// fails the test.
bool overruns(BufferReader& reader, size_t n) {
    try {
        reader.increment_index(n);
    } catch (const vorn::buffer::BufferOverrunException& e) {
        // Its own type: a device drops a packet whose body is short and goes on.
        EXPECT_NE(std::string(e.what()).find("exceeding buffer capacity"), std::string::npos);
        return true;
    }
    return false;
}
}  // namespace

TEST(BufferReader, AdvancesUpToTheEndAndNoFurther) {
    const bytes_t body = hex("03 E8 00");
    struct Case {
        std::vector<size_t> steps;
        bool last_overruns;
        size_t index_after;
    };
    // The index moves even when the step throws: 3 + 1 leaves 4. A step of SIZE_MAX from 2 must
    // stop at SIZE_MAX, since a wrapped sum would be 1 and look valid.
    const Case cases[] = {
        {{3}, false, 3}, {{1, 2}, false, 3}, {{3, 1}, true, 4},
        {{4}, true, 4},  {{0, 0}, false, 0}, {{2, SIZE_MAX}, true, SIZE_MAX},
    };
    for (const auto& c : cases) {
        BufferReader reader(body);
        bool last = false;
        for (size_t n : c.steps)
            last = overruns(reader, n);
        EXPECT_EQ(last, c.last_overruns);
        EXPECT_EQ(reader.index(), c.index_after);
    }
}

TEST(BufferReader, ReadsLittleEndianValues) {
    const bytes_t body = hex("15 E8 03 00 00 80 3F 07");
    BufferReader reader(body);
    EXPECT_EQ(reader.read<uint8_t>(), 0x15);
    EXPECT_EQ(reader.read<int32_t>(), 1000);
    EXPECT_THROW(reader.read<float>(), app_utils::Exception) << "three bytes left";
    BufferReader again(body);
    again.increment_index(5);
    // Bytes 5 and 6 are 80 3F, low byte first, which leaves only the 07.
    EXPECT_EQ(again.read<uint16_t>(), 0x3F80);
    EXPECT_EQ(again.read_bytes(1).size(), 1u);
    EXPECT_EQ(again.remaining(), 0u);
    EXPECT_TRUE(again.rest().empty());
    EXPECT_THROW(again.read_bytes(1), app_utils::Exception);
}

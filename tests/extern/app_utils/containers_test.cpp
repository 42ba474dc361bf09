/*
 * Checks two containers: text kept in a fixed array of characters, and a ring that overwrites its
 * oldest element once full. The string tests compare raw bytes as well as text, because the
 * padding after the text is part of the result. Most ring tests go through expect_state, which
 * takes a snapshot with state_of and compares it field by field, so they pin the slot layout and
 * not just the visible sequence. Refusals are recognised by the exact text that message_of returns
 * for a callable.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "app_utils/circular_vector.hpp"
#include "app_utils/fixed_size_string.hpp"
#include "tests/support/helpers.hpp"

namespace {

using vorn::testing::message_of;

using Name = fixed_size_string<32>;

TEST(FixedSizeString, Assign) {
    const std::string full(32, 'x');
    struct Case {
        std::string text;
        std::string stored;  // all 32 characters
    };
    // The three lengths are the edges: nothing, a partial fill, and exactly 32 characters, where
    // no zero byte is left to mark the end and to_string has to stop at the end of the array.
    for (const Case& c : {
             Case{"", std::string(32, '\0')},
             Case{"abc", "abc" + std::string(29, '\0')},
             Case{full, full},
         }) {
        Name::storage_t name;
        // Stale '?' bytes make missing padding visible: after "abc" the other 29 characters must
        // have been overwritten with zeros.
        name.fill('?');
        Name::assign(name, c.text);
        // Building the string from iterators keeps the zero bytes in the comparison; a C-string
        // would stop at the first one.
        EXPECT_EQ(std::string(name.begin(), name.end()), c.stored) << c.text;
        EXPECT_EQ(Name::to_string(name), c.text);
    }
}

TEST(FixedSizeString, TooLongTextLeavesTheNameAlone) {
    Name name;
    name.assign("gateway");
    // One character more than the array holds. The refusal has to come before any byte is written,
    // or the earlier text would be damaged.
    EXPECT_EQ(message_of([&] { name.assign(std::string(33, 'x')); }), "string size must be smaller than 32");
    EXPECT_EQ(name.str(), "gateway");
}

TEST(FixedSizeString, CopyIntoABuffer) {
    Name::storage_t name;
    Name::assign(name, "pump");
    char small[16];
    EXPECT_EQ(message_of([&] { Name::assign(small, name); }), "destination size must be greater than 32 not 16");
    std::array<char, 40> large;
    // The destination is longer than the name, so the last byte, index 39, turns to zero only if
    // the padding goes on past the 32 copied characters.
    large.fill('?');
    Name::assign(large, name);
    EXPECT_EQ(std::string(large.data()), "pump");
    EXPECT_EQ(large[39], '\0');
}

using Ring = circular_vector_t<std::string>;

struct RingState {
    // Slot indices of the oldest and the newest element. An empty ring and a ring with one element
    // can both have 0 and 0 here, so size is needed to tell them apart.
    std::size_t first, last, size;
    // storage is in slot order, elements in iteration order from oldest to newest; the two differ
    // once the ring has wrapped.
    std::vector<std::string> storage, elements;
};

RingState state_of(const Ring& ring) {
    return {ring.first, ring.last, ring.size(), ring.storage, std::vector<std::string>(ring.begin(), ring.end())};
}

void expect_state(const Ring& ring, const RingState& expected) {
    const RingState actual = state_of(ring);
    EXPECT_EQ(actual.first, expected.first);
    EXPECT_EQ(actual.last, expected.last);
    EXPECT_EQ(actual.size, expected.size);
    EXPECT_EQ(actual.storage, expected.storage);
    EXPECT_EQ(actual.elements, expected.elements);
}

TEST(CircularVector, FillsThenOverwritesTheOldest) {
    Ring ring(3);
    struct Step {
        std::string insert;
        RingState state;
        bool as_vector;
    };
    // With capacity 3, "d" overwrites slot 0: last becomes 0, first moves to 1, and iteration
    // reads slots 1, 2, 0 as b, c, d. After "f" first is back at 0, slot order equals age order
    // again, and as_vector works once more.
    for (const Step& step : {
             Step{"a", {0, 0, 1, {"a"}, {"a"}}, true},
             Step{"b", {0, 1, 2, {"a", "b"}, {"a", "b"}}, true},
             Step{"c", {0, 2, 3, {"a", "b", "c"}, {"a", "b", "c"}}, true},
             Step{"d", {1, 0, 3, {"d", "b", "c"}, {"b", "c", "d"}}, false},
             Step{"e", {2, 1, 3, {"d", "e", "c"}, {"c", "d", "e"}}, false},
             Step{"f", {0, 2, 3, {"d", "e", "f"}, {"d", "e", "f"}}, true},
         }) {
        SCOPED_TRACE(step.insert);
        EXPECT_EQ(ring.emplace_back(step.insert), step.insert);
        expect_state(ring, step.state);
        EXPECT_EQ(ring.back(), step.insert);
        // as_const picks the const overload of back, which is separate code to cover.
        EXPECT_EQ(std::as_const(ring).back(), step.insert);
        // Index 0 means the oldest element, not slot 0: after "d", ring[0] is "b" while slot 0
        // holds "d".
        EXPECT_EQ(ring[0], step.state.elements.front());
        if (step.as_vector) {
            EXPECT_EQ(ring.as_vector(), step.state.storage);
        } else {
            EXPECT_EQ(message_of([&] { ring.as_vector(); }),
                      "circular vector cannot be interpreted as a vector once it started wrapping around");
        }
    }
}

TEST(CircularVector, CapacityOne) {
    Ring ring(1);
    // With one slot the oldest is also the newest, so both indices stay 0 and each insertion
    // replaces the content.
    for (const char* s : {"a", "b", "c"}) {
        ring.emplace_back(s);
        expect_state(ring, {0, 0, 1, {s}, {s}});
    }
}

TEST(CircularVector, EmptyRings) {
    Ring fresh(3);
    Ring cleared(2);
    cleared.emplace_back("x");
    cleared.clear();
    Ring made_by_default;
    // Never filled, cleared, and built without a capacity must look the same from outside and
    // refuse the same accesses.
    for (Ring* ring : {&fresh, &cleared, &made_by_default}) {
        expect_state(*ring, {0, 0, 0, {}, {}});
        EXPECT_EQ(message_of([&] { ring->back(); }), "empty buffer");
        EXPECT_EQ(message_of([&] { std::as_const(*ring).back(); }), "empty buffer");
        EXPECT_EQ(message_of([&] { (*ring)[0]; }), "out of range access");
        EXPECT_EQ(message_of([&] { *ring->end(); }), "out of range access");
    }
    // clear drops the elements but keeps the capacity, so the ring can be filled again without a
    // reset.
    EXPECT_EQ(cleared.capacity, 2u);
}

TEST(CircularVector, CapacityZeroIsRefused) {
    Ring ring(2);
    ring.emplace_back("kept");
    EXPECT_EQ(message_of([&] { ring.reset(0); }), "circular vector capacity must be at least 1");
    EXPECT_EQ(ring.back(), "kept") << "a refused reset changes nothing";
    EXPECT_EQ(message_of([] { Ring(0); }), "circular vector capacity must be at least 1");
    Ring made_by_default;
    EXPECT_EQ(message_of([&] { made_by_default.emplace_back("x"); }),
              "circular vector has no capacity: reset it first");
}

TEST(CircularVector, ResetToASmallerCapacityEmpties) {
    Ring ring(3);
    for (const char* s : {"a", "b", "c", "d"})
        ring.emplace_back(s);
    // Four insertions into three slots have moved first to 1, so this also checks that reset takes
    // the indices back to 0.
    ring.reset(2);
    expect_state(ring, {0, 0, 0, {}, {}});
    // At least, not exactly: a std::vector may hold more room than was asked for.
    EXPECT_GE(ring.storage.capacity(), 2u);
    ring.emplace_back("x");
    EXPECT_EQ(ring.back(), "x");
}

TEST(CircularVector, NoAllocationOnceFull) {
    Ring ring(2);
    ring.emplace_back("a");
    ring.emplace_back("b");
    // An unchanged address after five overwrites shows that the slots were reused and not
    // reallocated.
    const std::string* slots = ring.storage.data();
    for (int i = 0; i < 5; ++i)
        ring.emplace_back("c");
    EXPECT_EQ(ring.storage.data(), slots);
}

TEST(CircularVector, Equality) {
    Ring a(3), b(5);
    EXPECT_EQ(a, b) << "capacities are not compared";
    a.emplace_back("x");
    EXPECT_NE(a, b);
    b.emplace_back("x");
    EXPECT_EQ(a, b);
}

}  // namespace

/*
 * Pins the text form of std::chrono durations in both directions. formatDuration writes a
 * nanosecond count as text such as 1min30s, durationFromString reads such text into a target of a
 * chosen unit, and the stream operators are checked beside them. A read either fits its target
 * exactly or raises an error whose message is compared here. Lossy-conversion messages quote a
 * formatted duration, so a change to the writer also changes reading errors.
 */
#include "app_utils/time_utils.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <string>

#include "tests/support/helpers.hpp"

namespace {

using vorn::testing::message_of;

using namespace std::chrono;
using namespace std::chrono_literals;
using app_utils::time::durationFromString;
using app_utils::time::formatDuration;

// The level counts unit steps down from hours, not from the largest unit present, and -1 sets no
// limit. So 1h5s at level 1 covers hours and minutes and gives 1h, while 5s at level 0 gives empty
// text. Zero counts are skipped and nanoseconds below a whole microsecond are dropped, yet an
// exact zero is written as 0ns.
TEST(DurationText, Writing) {
    struct Case {
        nanoseconds d;
        int levels;
        std::string text;
    };
    for (const Case& c : {
             Case{0ns, -1, "0ns"},
             Case{1ns, -1, ""},
             Case{999ns, -1, ""},
             Case{-5ns, -1, "-"},
             Case{1500ns, -1, "1us"},
             Case{-2500us, -1, "-2ms500us"},
             Case{90s, -1, "1min30s"},
             Case{1h + 2min + 3s, -1, "1h2min3s"},
             Case{1h + 2min + 3s, 0, "1h"},
             Case{1h + 2min + 3s, 1, "1h2min"},
             Case{1h + 2min + 3s, 2, "1h2min3s"},
             Case{1h + 5s, 1, "1h"},
             Case{1h + 5s, 2, "1h5s"},
             Case{5s, 0, ""},
             Case{72h, -1, "72h"},
             Case{nanoseconds::min(), -1, "-2562047h47min16s854ms775us"},
         })
        EXPECT_EQ(formatDuration(c.d, c.levels), c.text) << c.d.count() << " ns, levels " << c.levels;
}

// Parts are summed in whatever order they come, and a leading minus covers the whole sum: -1h30min
// is -90 minutes, not -30.
TEST(DurationText, Reading) {
    struct Case {
        std::string_view text;
        nanoseconds ns;
    };
    for (const Case& c : {
             Case{"1h1h", 2h},
             Case{"30s1h", 1h + 30s},
             Case{"1h30min", 90min},
             Case{"-1h30min", -90min},
             Case{"-2ms500us", -2500us},
             Case{"0ns", 0ns},
             Case{"250ms", 250ms},
             Case{"2147483647ns", 2147483647ns},
             Case{"-2147483648ns", -2147483648ns},
         }) {
        // The odd starting value shows that the result replaces the target, which the 0ns row
        // could not show from zero.
        nanoseconds out{12345};
        durationFromString(c.text, out);
        EXPECT_EQ(out, c.ns) << c.text;
    }
    milliseconds ms{};
    durationFromString("1s500ms", ms);
    EXPECT_EQ(ms, 1500ms);
    durationFromString("2000us", ms);
    EXPECT_EQ(ms, 2ms);
    seconds s{};
    durationFromString("3min", s);
    EXPECT_EQ(s, 180s);
    durationFromString("0ns", s);
    EXPECT_EQ(s, 0s);
    minutes m{};
    durationFromString("0s", m);
    EXPECT_EQ(m, 0min);
}

// The round trip holds for whole microseconds, since the writer drops finer parts; these values
// have no nanoseconds to lose.
TEST(DurationText, WrittenTextReadsBack) {
    for (nanoseconds d : {nanoseconds(-2500us), nanoseconds(-(1h + 2min + 3s)), nanoseconds(72h), nanoseconds(-1us),
                          nanoseconds(1min + 7ms)}) {
        nanoseconds back{};
        durationFromString(formatDuration(d, -1), back);
        EXPECT_EQ(back, d) << formatDuration(d, -1);
    }
}

TEST(DurationText, ReadingErrors) {
    const std::string ns_name = "std::chrono::duration<long, std::ratio<1l, 1000000000l> >";
    struct Case {
        std::string_view text;
        std::string message;
    };
    // A unit name runs up to the next digit, so 1h-5s fails on the unit "h-". 2147483648 is one
    // past the 32-bit int range. Nanoseconds hold at most 2562047 whole hours, so 2562048h is too
    // large by itself and 2562047h twice is too large as a sum.
    for (const Case& c : {
             Case{"5", "missing duration units for value: 5"},
             Case{"-5", "missing duration units for value: -5"},
             Case{"1h30", "missing duration units for value: 30"},
             Case{"5sec", "unsupported duration units: sec"},
             Case{"1 h", "unsupported duration units: h"},
             Case{"+5s", "failed converting +5s to " + ns_name},
             Case{"", "failed converting to " + ns_name},
             Case{"-", "failed converting - to " + ns_name},
             Case{"--5s", "failed converting --5s to " + ns_name},
             Case{"1h-5s", "unsupported duration units: h-"},
             // Numbers and sums beyond the target's range are refused, never wrapped.
             Case{"2147483648ns", "failed converting 2147483648ns to " + ns_name},
             Case{"2562048h", "failed converting 2562048h to " + ns_name},
             Case{"2562047h2562047h", "failed converting 2562047h2562047h to " + ns_name},
         }) {
        nanoseconds out{};
        EXPECT_EQ(message_of([&] { durationFromString(c.text, out); }), c.message) << c.text;
    }

    milliseconds ms{};
    EXPECT_EQ(message_of([&] { durationFromString("1500us", ms); }), "lossy conversion of 1ms500us to milliseconds");
    EXPECT_EQ(message_of([&] { durationFromString("-1500us", ms); }), "lossy conversion of -1ms500us to milliseconds");
    seconds s{};
    EXPECT_EQ(message_of([&] { durationFromString("1500ms", s); }), "lossy conversion of 1s500ms to seconds");
    minutes m{};
    EXPECT_EQ(message_of([&] { durationFromString("30s", m); }), "lossy conversion of 30s to minutes");
    microseconds us{};
    // The message shows the source as formatDuration writes it, so 1500ns appears as 1us and 5ns
    // as nothing, which leaves two blanks in the next text.
    EXPECT_EQ(message_of([&] { durationFromString("1500ns", us); }), "lossy conversion of 1us to microseconds");
    EXPECT_EQ(message_of([&] { durationFromString("5ns", us); }), "lossy conversion of  to microseconds");
}

TEST(DurationText, LossFreeCast) {
    milliseconds out{7};
    // The unit text must name the source type: "ms" against microseconds returns false and leaves
    // 7ms in place, while "us" turns 3000 into 3ms.
    EXPECT_FALSE((app_utils::time::durationCastNoLoss<milliseconds, microseconds>(3000, "ms", out)));
    EXPECT_EQ(out, 7ms);
    EXPECT_TRUE((app_utils::time::durationCastNoLoss<milliseconds, microseconds>(3000, "us", out)));
    EXPECT_EQ(out, 3ms);
}

TEST(DurationText, StreamOperators) {
    using app_utils::time::operator>>;
    using app_utils::time::operator<<;
    std::istringstream in("1s500ms 2h");
    milliseconds ms{};
    hours h{};
    in >> ms >> h;
    EXPECT_EQ(ms, 1500ms);
    EXPECT_EQ(h, 2h);
    seconds s{};
    // Each extraction above took one blank-separated word. With none left, the read raises a
    // conversion error instead of just setting a stream flag.
    EXPECT_NE(message_of([&] { in >> s; }).find("failed converting"), std::string::npos) << "end of stream";

    std::ostringstream out;
    out << microseconds(61000001);
    EXPECT_EQ(out.str(), "1min1s1us");
}

}  // namespace

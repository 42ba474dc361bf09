// Costs of the foundation helpers on the logging and error paths.
#include <benchmark/benchmark.h>

#include <array>

#include <chrono>
#include <string>

#include "app_utils/circular_vector.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/string_utils.hpp"
#include "app_utils/time_utils.hpp"
#include "comm/vorn_enums.hpp"

namespace {

using namespace std::chrono_literals;

// Joins a std::string, literals, integers, an enum value and a chrono duration in one call, as a
// log line would. The function name is built before the loop, so its construction is not timed.
void BM_MakeStringLogLine(benchmark::State& state) {
    const std::string function = "vorn::AsyncPacketHandler::send";
    for (auto _ : state)
        benchmark::DoNotOptimize(app_utils::make_string(function, "node", 3, "id", vorn::VornPacketID::GetState,
                                                        "timeout", 500ms, "(", 12, "bytes)"));
}
BENCHMARK(BM_MakeStringLogLine);

// The throw sits directly in the try block, so this is the shallow baseline for the deep-stack
// variant below.
void BM_ThrowAndCatch(benchmark::State& state) {
    for (auto _ : state) {
        try {
            APP_THROW(app_utils::Exception, "wrong message size:", 3);
        } catch (const app_utils::Exception& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}
BENCHMARK(BM_ThrowAndCatch);

// Each level needs a real stack frame, hence noinline. The depth must not be negative, since
// reaching 0 is what ends the recursion: a depth of 10 puts 11 of these frames between the throw
// and the catch.
__attribute__((noinline)) void throw_below(int depth) {
    if (depth == 0) APP_THROW(app_utils::Exception, "wrong message size:", 3);
    throw_below(depth - 1);
    benchmark::ClobberMemory();  // keeps the call from becoming a jump
}

// The stack text is built at every throw from up to 50 captured frames: with 60 frames
// below the catch, every capture is full. Goal: at most 50 us per exception.
void BM_ThrowAndCatchDeepStack(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    for (auto _ : state) {
        try {
            throw_below(depth);
        } catch (const app_utils::Exception& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}
BENCHMARK(BM_ThrowAndCatchDeepStack)->Arg(10)->Arg(60);

void BM_DurationRoundTrip(benchmark::State& state) {
    std::chrono::nanoseconds back{};
    for (auto _ : state) {
        // The sum is 3,723,004 ms. It is formatted to text and parsed straight back into `back`,
        // so one iteration covers both directions.
        app_utils::time::durationFromString(app_utils::time::formatDuration(1h + 2min + 3s + 4ms, -1), back);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_DurationRoundTrip);

void BM_SplitParse(benchmark::State& state) {
    // Commas occur at the top level and inside brackets, parentheses and braces, so the separator
    // turns up at several nesting depths.
    const std::string ports = "port=VORN_GW:gate+VORN_K_140:a+VORN_T_280:b, [1, 2, (3, 4)], {x, y}";
    for (auto _ : state)
        benchmark::DoNotOptimize(app_utils::strutils::splitParse(ports, ',', true));
}
BENCHMARK(BM_SplitParse);

void BM_RingInsertWhenFull(benchmark::State& state) {
    // All 2000 places are filled before timing starts; otherwise the first iterations would
    // measure inserts into a ring that still has room.
    circular_vector_t<std::array<float, 10>> ring(2000);
    for (int i = 0; i < 2000; ++i)
        ring.emplace_back();
    for (auto _ : state)
        benchmark::DoNotOptimize(ring.emplace_back());
}
BENCHMARK(BM_RingInsertWhenFull);

}  // namespace

BENCHMARK_MAIN();

// Throughput of the framing (encode and decode of 64- and 511-byte packets)
// and of the two checksums. bench/crc_python.py measures Python's binascii.crc_hqx
// (the same CRC-16) and zlib.crc32 on the same sizes for comparison.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "comm/bootlink.hpp"
#include "comm/crc16.hpp"
#include "comm/packet_handler.hpp"

namespace {

// The fixed seed gives the same bytes for the same size on every run, which keeps results
// comparable. The cast keeps the low 8 bits of each draw.
std::vector<std::byte> random_bytes(size_t n) {
    std::mt19937 rng(42);
    std::vector<std::byte> data(n);
    for (auto& b : data)
        b = static_cast<std::byte>(rng());
    return data;
}

void BM_Crc16(benchmark::State& state) {
    const auto data = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(vorn::crc16(data.data(), data.size()));
    // Total bytes over all iterations, from which the library derives bytes per second; that makes
    // the different sizes comparable.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(64)->Arg(511)->Arg(4096)->Arg(1 << 20);

void BM_Crc32(benchmark::State& state) {
    const auto data = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(bootlink::crc32(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(511)->Arg(4096)->Arg(1 << 20);

// Frames into a reusable buffer, as a link's write would take them.
struct Sink : vorn::BufferedPacketHandler<512> {
    // Output accumulates across sends until the caller clears it. The encoder clears it for each
    // packet, while the decoder's setup relies on the accumulation.
    std::vector<std::byte> out;
    void send_impl(const std::byte* data, size_t size) override { out.insert(out.end(), data, data + size); }
};

void BM_EncodeFrame(benchmark::State& state) {
    const auto packet = random_bytes(static_cast<size_t>(state.range(0)));
    Sink sink;
    // Reserved up front, and clear() keeps the capacity, so a 511-byte packet has 513 bytes to
    // spare for framing before the timed loop would allocate.
    sink.out.reserve(1024);
    for (auto _ : state) {
        sink.out.clear();
        sink.send_packet(packet.data(), packet.size());
        benchmark::DoNotOptimize(sink.out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFrame)->Arg(64)->Arg(511);

// Counts the packets handed on by the decoder and ignores their contents.
struct Counter : vorn::BufferedPacketHandler<512> {
    size_t frames = 0;
    void process_impl(const std::byte*, size_t) override { ++frames; }
};

void BM_DecodeFrame(benchmark::State& state) {
    const auto packet = random_bytes(static_cast<size_t>(state.range(0)));
    Sink sink;
    // Nothing is cleared between sends, so the 64 frames end up back to back in one stream.
    for (int i = 0; i < 64; ++i)
        sink.send_packet(packet.data(), packet.size());
    const std::vector<std::byte> stream = sink.out;
    // One decoder serves all iterations, so its parsing state and frame count carry over from one
    // pass to the next.
    Counter decoder;
    for (auto _ : state) {
        for (const std::byte b : stream)
            decoder.process_byte(b);
    }
    // The count must match exactly: 1000 iterations require 64,000 frames, and a single missing
    // one marks the run as an error.
    if (decoder.frames != static_cast<size_t>(state.iterations()) * 64) state.SkipWithError("frames lost");
    // Counts packet bytes without the framing: 64 packets of 64 bytes make 4096 per iteration.
    state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_DecodeFrame)->Arg(64)->Arg(511);

}  // namespace

BENCHMARK_MAIN();

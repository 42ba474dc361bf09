// Runs the decoder fuzz target on random streams built from the pieces that
// trouble a decoder: garbage, valid frames of both forms, truncated frames,
// bad CRCs and end bytes, oversize and zero lengths.
//   framing_fuzz_random [runs] [seed]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "comm/crc16.hpp"

// Feeds random byte streams to the fuzz entry point, one call a stream. main joins 1 to 12 pieces,
// either garbage or a frame from append_frame, without gaps, so a truncated frame runs straight
// into the next piece. A single generator makes all choices, so the same arguments repeat the same
// streams. The entry point aborts on a finding, so the last message appears only when none came
// up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void append_frame(std::vector<uint8_t>& out, std::mt19937_64& rng) {
    // One length in eight comes from 1 to 600, which reaches past the one-byte length (255) and
    // the target's payload limit (512).
    const size_t length = rng() % 8 == 0 ? 1 + rng() % 600 : 1 + rng() % 64;
    std::vector<uint8_t> payload(length);
    for (auto& b : payload)
        b = static_cast<uint8_t>(rng());
    // Short payloads sometimes take the long form too: 300 is sent as 3, 1, 44 and 5 may be sent
    // as 3, 0, 5.
    const bool long_form = length > 255 || rng() % 8 == 0;
    const size_t start = out.size();
    if (long_form) {
        out.insert(out.end(), {3, uint8_t(length >> 8), uint8_t(length)});
    } else {
        out.insert(out.end(), {2, uint8_t(length)});
    }
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC covers the payload alone and is taken before the damage below, so a changed payload
    // no longer matches it.
    const uint16_t crc = vorn::crc16(reinterpret_cast<const std::byte*>(payload.data()), payload.size());
    out.insert(out.end(), {uint8_t(crc >> 8), uint8_t(crc), 3});
    switch (rng() % 10) {
        case 0:  // truncated
            // Keeps 0 up to size - 1 bytes of this frame, so at least the end byte is lost;
            // earlier pieces stay whole.
            out.resize(start + rng() % (out.size() - start));
            break;
        case 1:  // one byte changed
            // The XOR value is 1 to 255, never 0, so the byte is sure to change.
            out[start + rng() % (out.size() - start)] ^= uint8_t(1 + rng() % 255);
            break;
        case 2:  // length lies
            // In the short form this is the whole length, possibly 0; in the long form it is the
            // high byte.
            out[start + 1] = static_cast<uint8_t>(rng());
            break;
        default:
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long long runs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    std::vector<uint8_t> input;
    for (unsigned long long run = 0; run < runs; ++run) {
        input.clear();
        const int pieces = 1 + static_cast<int>(rng() % 12);
        for (int p = 0; p < pieces; ++p) {
            if (rng() % 3 == 0) {
                const size_t n = rng() % 40;
                for (size_t i = 0; i < n; ++i)
                    input.push_back(rng() % 4 == 0 ? uint8_t(2 + rng() % 2) : uint8_t(rng()));
            } else {
                append_frame(input, rng);
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        if ((run + 1) % 1000000 == 0) std::printf("%llu inputs\n", run + 1);
    }
    std::printf("framing fuzz: %llu inputs, no finding\n", runs);
    return 0;
}

// The CAN transport without a bus: how packets are cut into frames in both
// styles, and how received frames are filtered, reassembled, checked and
// counted.
#include "can_frames.hpp"
#include "tests/support/helpers.hpp"

#include "comm/crc16.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

using namespace vorn::testing;
using comm::can::make_can_id;
using comm::can::rx_can_frame_t;
using bytes_t = std::vector<std::byte>;

// Bytes count up from first and wrap after 255, so a piece that is lost or put in the wrong place
// changes the content.
bytes_t packet_of(size_t n, uint8_t first = 7) {
    bytes_t packet(n);
    for (size_t i = 0; i < n; ++i)
        packet[i] = static_cast<std::byte>((first + i) & 0xFF);
    return packet;
}

// The expected end frame: sender, first packet byte, length and CRC, both high byte first.
// packet_of(9) from node 2 gives 2, 7, 0, 9 and the two CRC bytes. The packet must not be empty,
// because packet[0] is read.
bytes_t end_frame(uint8_t sender, const bytes_t& packet) {
    const uint16_t crc = vorn::crc16(packet.data(), packet.size());
    return bytes_of({sender, std::to_integer<int>(packet[0]), int(packet.size() >> 8), int(packet.size() & 0xFF),
                     crc >> 8, crc & 0xFF});
}

constexpr auto K = [](CANPacketId kind) { return static_cast<uint8_t>(kind); };

// --- sending -----------------------------------------------------------------------------------

TEST(CanSending, PacketsAreCutIntoTheFramesOfTheirStyle) {
    // The recorder's constructor wants a processor; this one stays unused because the recorders
    // here only send.
    RecordingProcessor none;
    struct Case {
        bool new_style;
        size_t size;
        std::vector<std::pair<uint8_t, bytes_t>> frames;  // kind, data
    };
    // The sizes lie on both sides of each style's single-frame limit: 8 bytes in the new style, 6
    // in the old, where two bytes of the frame go to a prefix.
    const bytes_t p8 = packet_of(8), p9 = packet_of(9), p6 = packet_of(6), p7 = packet_of(7);
    const std::vector<Case> cases = {
        {true, 8, {{K(CANPacketId::SINGLE_FRAME), p8}}},
        {true,
         9,
         {{K(CANPacketId::MULTI_FRAME), bytes_t(p9.begin(), p9.begin() + 8)},
          {K(CANPacketId::MULTI_FRAME), bytes_t(p9.begin() + 8, p9.end())},
          {K(CANPacketId::MULTI_FRAME_END), end_frame(2, p9)}}},
        {false,
         6,
         {{K(CANPacketId::SINGLE_FRAME_PACKET),
           [&] {
               // The old single frame starts with the sender and a 0, which leaves 6 of the 8
               // bytes for the packet.
               bytes_t d = bytes_of({2, 0});
               d.insert(d.end(), p6.begin(), p6.end());
               return d;
           }()}}},
        {false,
         7,
         {{K(CANPacketId::MULTI_FRAME_PACKET),
           [&] {
               // An old-style piece starts with its offset in the packet, here 0, followed by up
               // to 7 bytes.
               bytes_t d = bytes_of({0});
               d.insert(d.end(), p7.begin(), p7.end());
               return d;
           }()},
          {K(CANPacketId::MULTI_FRAME_PACKET_END), end_frame(2, p7)}}},
    };
    for (const Case& c : cases) {
        FrameRecorder sender(none, 2, c.new_style);
        const frames_t frames = sender.frames_of(packet_of(c.size));
        // ASSERT, because the loop below indexes both lists by the same i.
        ASSERT_EQ(frames.size(), c.frames.size()) << c.size;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(kind_of(frames[i]), c.frames[i].first) << c.size << " frame " << i;
            EXPECT_EQ(data_of(frames[i]), c.frames[i].second) << c.size << " frame " << i;
            EXPECT_EQ(frames[i].id, make_can_id(2, static_cast<CANPacketId>(c.frames[i].first), 3));
        }
    }
}

TEST(CanSending, AnOldStylePacketOf300BytesGoesOnInXlPiecesPastOffset255) {
    RecordingProcessor none;
    FrameRecorder sender(none, 2, false);
    const bytes_t packet = packet_of(300);
    const frames_t frames = sender.frames_of(packet);
    // 37 pieces of 7 bytes cover 259. The other 41 go in XL pieces of 6, six full ones and one of
    // 5, and the end frame follows.
    ASSERT_EQ(frames.size(), 37u + 7u + 1u);
    // The last of these offsets is 7 * 36 = 252. The next would be 259, too large for the single
    // offset byte.
    for (size_t i = 0; i < 37; ++i) {
        ASSERT_EQ(kind_of(frames[i]), K(CANPacketId::MULTI_FRAME_PACKET)) << i;
        EXPECT_EQ(std::to_integer<size_t>(frames[i].data[0]), 7 * i);
    }
    std::vector<int> xl_offsets;
    for (size_t i = 37; i < 44; ++i) {
        ASSERT_EQ(kind_of(frames[i]), K(CANPacketId::MULTI_FRAME_PACKET_XL)) << i;
        // XL pieces spend two bytes on the offset, high byte first: 259 is sent as 1, 3.
        xl_offsets.push_back(std::to_integer<int>(frames[i].data[0]) << 8 | std::to_integer<int>(frames[i].data[1]));
    }
    EXPECT_THAT(xl_offsets, ::testing::ElementsAre(259, 265, 271, 277, 283, 289, 295));
    EXPECT_EQ(frames[43].length, 2 + 5);  // the last piece holds the last 5 bytes
    EXPECT_EQ(data_of(frames[44]), end_frame(2, packet));
}

// The reply takes both its destination and its style from the last request, so the request has to
// be processed before send_packet is called.
TEST(CanSending, SendPacketAnswersTheNodeThatSpokeLast) {
    RecordingProcessor processor;
    FrameRecorder adapter(processor, 3, false);
    // After the identifier come the extended flag, the length and the data. The adapter is set up
    // in the old style and the request is in the new one, so the reply shows which of the two
    // wins.
    rx_can_frame_t frame{make_can_id(9, CANPacketId::SINGLE_FRAME, 3), 1, 1, {std::byte{230}}};
    adapter.process_frame(frame);
    const bytes_t reply = bytes_of({230, 1});
    EXPECT_TRUE(adapter.send_packet(reply.data(), reply.size()));
    ASSERT_EQ(adapter.frames.size(), 1u);
    EXPECT_EQ(adapter.frames[0].id, make_can_id(3, CANPacketId::SINGLE_FRAME, 9));  // new style, like the request
    EXPECT_EQ(adapter.get_last_sender_id(), 9);
}

// --- receiving -----------------------------------------------------------------------------------

// Every packet of `packets` from `sender` to node 3 reaches a receiver in the
// sender's style.
TEST(CanReceiving, PacketsOfEverySizeArriveInBothStyles) {
    for (const bool new_style : {false, true}) {
        // The sizes sit around the limits: 6 to 9 for single frames, 255 and 256 for one-byte
        // values, 511 and 512 for the old style. There, 512 bytes are 259 in short pieces, 252 in
        // 42 full XL pieces, and one last byte at offset 511.
        for (const size_t size : {1, 6, 7, 8, 9, 100, 255, 256, 300, 511, 512}) {
            RecordingProcessor none, processor;
            FrameRecorder sender(none, 2, new_style);
            FrameRecorder receiver(processor);
            // The receiver starts as node 3 in the old style, so a new style seen further down was
            // learned from the frames.
            receiver.init_base(3, false);
            for (const auto& frame : sender.frames_of(packet_of(size)))
                receiver.process_frame(frame);
            const bool fits = new_style || size < 512;  // the old style's last XL piece would pass 511
            EXPECT_EQ(processor.packets.size(), fits ? 1u : 0u) << new_style << " " << size;
            // A failed EXPECT does not end the test, so the emptiness check keeps packets[0] from
            // being read when nothing arrived.
            if (fits && !processor.packets.empty()) {
                EXPECT_EQ(processor.packets[0], packet_of(size));
                // The processor is handed the adapter the packet came in on, which is the one a
                // reply has to go through.
                EXPECT_EQ(processor.senders[0], &receiver);
                EXPECT_EQ(receiver.get_last_sender_id(), 2);
                EXPECT_EQ(receiver.has_new_packet_style(), new_style);
            }
            // A packet that does not fit counts as one drop, however many of its pieces are
            // refused.
            EXPECT_EQ(receiver.rx_multi_frame_drop_count(), fits ? 0u : 1u);
        }
    }
}

TEST(CanReceiving, FramesForOtherNodesChangeNothingAndBroadcastsReachEveryNode) {
    RecordingProcessor processor;
    FrameRecorder receiver(processor);
    receiver.init_base(3, false);
    receiver.process_frame({make_can_id(2, CANPacketId::SINGLE_FRAME, 4), 1, 1, {std::byte{230}}});
    EXPECT_TRUE(processor.packets.empty());
    EXPECT_FALSE(receiver.has_new_packet_style());  // not even the style
    // 255 is the broadcast destination: node 3 takes the frame and its style as if it were
    // addressed directly.
    receiver.process_frame({make_can_id(2, CANPacketId::SINGLE_FRAME, 255), 1, 1, {std::byte{230}}});
    EXPECT_EQ(processor.packets.size(), 1u);
    EXPECT_TRUE(receiver.has_new_packet_style());
    // One old-style frame switches the replies back.
    receiver.process_frame(
        {make_can_id(2, CANPacketId::SINGLE_FRAME_PACKET, 3), 1, 3, {std::byte{2}, std::byte{0}, std::byte{238}}});
    EXPECT_FALSE(receiver.has_new_packet_style());
    // The two prefix bytes, sender and 0, are stripped; only the body reaches the processor.
    EXPECT_EQ(processor.packets.back(), bytes_of({238}));
    // A standard frame carries no packet, whatever its identifier.
    receiver.process_frame({make_can_id(2, CANPacketId::SINGLE_FRAME, 3), 0, 1, {std::byte{230}}});
    // Still the broadcast and the old-style packet, nothing more.
    EXPECT_EQ(processor.packets.size(), 2u);
}

TEST(CanReceiving, ARingOf64KeepsTheNewest63FramesAndCountsTheDrop) {
    RecordingProcessor processor;
    FrameRecorder receiver(processor, {.ring = 64});
    receiver.init_base(3, false);
    // The frame is written into the blank slot first and signalled afterwards, the order a receive
    // path has to keep: the signal is what queues the slot's content.
    const auto signal_frames = [&](int first, int count) {
        for (int i = first; i < first + count; ++i) {
            *receiver.get_next_blank_frame() = {
                make_can_id(2, CANPacketId::SINGLE_FRAME, 3), 1, 1, {static_cast<std::byte>(i)}};
            receiver.can_msg_signals();  // no processing thread: the frame stays in the ring
        }
    };
    // Signalling a drop only counts it; the warning waits for process_received. With 64 frames
    // signalled and room for 63, frame 0 is lost and 1 to 63 remain.
    EXPECT_EQ(stdout_of([&] { signal_frames(0, 64); }), "");
    EXPECT_EQ(receiver.rx_frame_drop_count(), 1u);
    EXPECT_EQ(receiver.rx_queue_size(), 63u);
    EXPECT_EQ(stdout_of([&] { receiver.process_received(); }),
              "CANAdapter::process_received WARNING - node 3 dropped 1 CAN Frames - buffer capacity: 64\n");
    ASSERT_EQ(processor.packets.size(), 63u);
    EXPECT_EQ(processor.packets.front(), bytes_of({1}));  // the oldest went
    EXPECT_EQ(processor.packets.back(), bytes_of({63}));

    // A long burst is one line with its count, and a ring read without drops says nothing.
    signal_frames(0, 1000);
    // The queue was emptied above, so 1000 new frames leave 63 and drop 937. The counter keeps the
    // earlier drop and reaches 938, while the warning names only the drops since the last one.
    EXPECT_EQ(receiver.rx_frame_drop_count(), 1u + 1000u - 63u);
    EXPECT_EQ(stdout_of([&] { receiver.process_received(); }),
              "CANAdapter::process_received WARNING - node 3 dropped 937 CAN Frames - buffer capacity: 64\n");
    signal_frames(0, 10);
    EXPECT_EQ(stdout_of([&] { receiver.process_received(); }), "");
}

// Each case spoils the frames of one good packet, then sends the same packet intact to the same
// receiver, which must not have kept anything of the broken one.
TEST(CanReceiving, BrokenMultiFramePacketsAreDroppedCountedAndTheNextOneArrives) {
    const bytes_t packet = packet_of(40);
    struct Case {
        const char* name;
        // Edits the recorded frames before delivery. The 40 bytes make five pieces of 8 and an end
        // frame, so back() is the end frame.
        std::function<void(frames_t&)> spoil;
        const char* line;
        // A packet is counted in one place only: a CRC mismatch raises crc_errors, and the other
        // failures raise drops.
        uint64_t crc_errors;
        uint64_t drops;
    };
    // Without its second piece the packet has 32 bytes where the end frame announces 40. Length
    // bytes 2 and 1 announce 513. In the last case the identifier still names node 2 and only the
    // data byte says 9.
    const std::vector<Case> cases = {
        {"wrong crc", [](frames_t& f) { f.back().data[5] ^= std::byte{1}; },
         "ERROR - invalid multi-can-frame packet CRC from 2 seen by 3", 1, 0},
        {"piece missing", [](frames_t& f) { f.erase(f.begin() + 1); }, "ERROR - message size mismatch 2 seen by 3", 0,
         1},
        {"announced too long",
         [](frames_t& f) {
             f.back().data[2] = std::byte{0x02};
             f.back().data[3] = std::byte{0x01};
         },
         "ERROR - message size mismatch", 0, 1},
        {"end frame too short", [](frames_t& f) { f.back().length = 5; }, "ERROR - end frame too short: 5 vs 6", 0, 1},
        {"end frame of another sender", [](frames_t& f) { f.back().data[0] = std::byte{9}; },
         "ERROR - inconsistent message buffer 9 vs 2", 0, 1},
    };
    for (const Case& c : cases) {
        RecordingProcessor none, processor;
        FrameRecorder sender(none, 2, true);
        FrameRecorder receiver(processor, {.ring = 64, .buffers = 16});
        receiver.init_base(3, false);
        frames_t frames = sender.frames_of(packet);
        c.spoil(frames);
        const std::string out = stdout_of([&] {
            for (const auto& frame : frames)
                receiver.process_frame(frame);
        });
        // Only part of the output is matched, so text around the message may change without
        // breaking the case.
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
        EXPECT_TRUE(processor.packets.empty()) << c.name;
        EXPECT_EQ(receiver.rx_invalid_crc_count(), c.crc_errors) << c.name;
        EXPECT_EQ(receiver.rx_multi_frame_drop_count(), c.drops) << c.name;
        for (const auto& frame : sender.frames_of(packet))
            receiver.process_frame(frame);
        EXPECT_EQ(processor.packets, std::vector<bytes_t>{packet}) << c.name;
    }
}

TEST(CanReceiving, AnOldStylePacketCutOffIsDroppedWhenTheNextOneStarts) {
    // A transfer that lost its end (a node unplugged meanwhile) costs that
    // packet only: the next packet's first piece starts afresh.
    RecordingProcessor none, processor;
    FrameRecorder sender(none, 2, false);
    FrameRecorder receiver(processor);
    receiver.init_base(3, false);
    const frames_t cut = sender.frames_of(packet_of(50, 1));
    // Three old-style pieces bring 21 of the 50 bytes. The next packet's first piece has offset 0,
    // which tells the receiver that a new packet begins although no end frame came.
    for (size_t i = 0; i < 3; ++i)
        receiver.process_frame(cut[i]);
    for (const auto& frame : sender.frames_of(packet_of(30, 2)))
        receiver.process_frame(frame);
    EXPECT_EQ(processor.packets, std::vector<bytes_t>{packet_of(30, 2)});
    EXPECT_EQ(receiver.rx_multi_frame_drop_count(), 1u);
}

TEST(CanReceiving, SeventeenInterleavedSendersTakeOverTheOldestOfSixteenBuffers) {
    // In both styles: actuators behind a gateway answer in the style the
    // gateway last used, and the old one is the style a gateway starts in.
    for (const bool new_style : {true, false}) {
        RecordingProcessor none, processor;
        FrameRecorder receiver(processor, {.ring = 64, .buffers = 16});
        receiver.init_base(3, false);
        std::vector<frames_t> per_sender;
        // Senders 10 to 26 are 17, one more than there are buffers. Their 20 bytes need several
        // frames in either style, so each first piece leaves a packet unfinished.
        for (uint8_t s = 10; s < 27; ++s) {
            FrameRecorder sender(none, s, new_style);
            per_sender.push_back(sender.frames_of(packet_of(20, s)));
        }
        // The first pieces of all 17: sender 26 takes over sender 10's buffer.
        for (const auto& frames : per_sender)
            receiver.process_frame(frames[0]);
        EXPECT_EQ(receiver.rx_multi_frame_drop_count(), 1u) << new_style;
        // Starts at 1 because sender 10 has lost its buffer; its remaining pieces are held back so
        // that they cannot disturb the others.
        for (size_t s = 1; s < per_sender.size(); ++s)
            for (size_t i = 1; i < per_sender[s].size(); ++i)
                receiver.process_frame(per_sender[s][i]);
        // Each sender's remaining frames go out in one block, so packets complete in sender order,
        // from 11 to 26.
        ASSERT_EQ(processor.packets.size(), 16u) << new_style;
        EXPECT_EQ(processor.packets.front(), packet_of(20, 11)) << new_style;
        EXPECT_EQ(processor.packets.back(), packet_of(20, 26)) << new_style;
        EXPECT_EQ(receiver.rx_multi_frame_drop_count(), 1u) << new_style;
    }
}

TEST(CanReceiving, APacketStillArrivingKeepsItsBufferWhileAnotherIsFree) {
    // Sender 9 begins a packet, then sixteen others each send one whole: every
    // other buffer has been used since, so 9's is the oldest, but free ones
    // wait and the packet of 9 arrives whole.
    for (const bool new_style : {true, false}) {
        RecordingProcessor none, processor;
        FrameRecorder receiver(processor, {.ring = 64, .buffers = 16});
        receiver.init_base(3, false);
        FrameRecorder slow(none, 9, new_style);
        const frames_t slow_frames = slow.frames_of(packet_of(30, 9));
        // One piece only: this packet stays open while the others come and go.
        receiver.process_frame(slow_frames[0]);
        // Sixteen whole packets pass through the 15 buffers left over, so at least one finished
        // buffer has to be reused. Choosing purely by age would take the one sender 9 is still
        // filling.
        for (uint8_t s = 10; s < 26; ++s) {
            FrameRecorder sender(none, s, new_style);
            for (const auto& frame : sender.frames_of(packet_of(20, s)))
                receiver.process_frame(frame);
        }
        for (size_t i = 1; i < slow_frames.size(); ++i)
            receiver.process_frame(slow_frames[i]);
        // The sixteen short packets and the slow one, which completes last and is therefore at the
        // back.
        ASSERT_EQ(processor.packets.size(), 17u) << new_style;
        EXPECT_EQ(processor.packets.back(), packet_of(30, 9)) << new_style;
        EXPECT_EQ(receiver.rx_multi_frame_drop_count(), 0u) << new_style;
    }
}

TEST(CanReceiving, APieceOfAnotherSenderStartsTheOnlyBufferAfresh) {
    // An actuator has one buffer: a packet whose sender fell silent mid-way
    // costs that packet only, not the next one of another sender too.
    for (const bool new_style : {false, true}) {
        RecordingProcessor none, processor;
        FrameRecorder receiver(processor);
        receiver.init_base(3, false);
        FrameRecorder silent(none, 9, new_style), talker(none, 2, new_style);
        // Just the first piece of 40 bytes is delivered, which leaves the only buffer occupied by
        // node 9.
        receiver.process_frame(silent.frames_of(packet_of(40, 1))[0]);
        for (const auto& frame : talker.frames_of(packet_of(30, 2)))
            receiver.process_frame(frame);
        EXPECT_EQ(processor.packets, std::vector<bytes_t>{packet_of(30, 2)}) << new_style;
        // The one drop is node 9's unfinished packet, given up when node 2's first piece arrives.
        EXPECT_EQ(receiver.rx_multi_frame_drop_count(), 1u) << new_style;
    }
}

TEST(CanReceiving, RandomFramesCrashNothingAndPacketsStillArriveBetweenThem) {
    // Once with a single buffer and once with 16, since taking over a buffer and choosing among
    // several are different situations.
    for (const size_t buffers : {1, 16}) {
        // A fixed seed keeps a failure repeatable.
        std::mt19937 rng(21);
        RecordingProcessor none, processor;
        FrameRecorder receiver(processor, {.ring = 64, .buffers = buffers});
        receiver.init_base(3, false);
        const std::string out = stdout_of([&] {
            for (int round = 0; round < 4000; ++round) {
                rx_can_frame_t frame{};
                const uint8_t destinations[] = {3, 255, 4};
                // The senders are 100 to 119, more than the 16 buffers, so buffers are contested
                // in both runs. The destinations are this node, broadcast and another node.
                frame.id = make_can_id(static_cast<uint8_t>(100 + rng() % 20), static_cast<CANPacketId>(rng() % 11),
                                       destinations[rng() % 3]);
                // About one frame in 16 is a standard one, which must be ignored; lengths run from
                // 0 to 8.
                frame.extended = rng() % 16 == 0 ? 0 : 1;
                frame.length = static_cast<uint8_t>(rng() % 9);
                for (auto& b : frame.data)
                    b = static_cast<std::byte>(rng() & 0xFF);
                receiver.process_frame(frame);
                if (round % 100 == 99) {
                    // A packet of a sender that no random frame uses.
                    const bytes_t packet = packet_of(1 + rng() % 512, static_cast<uint8_t>(round));
                    FrameRecorder sender(none, 2, true);
                    // Random single frames are delivered as packets too. Clearing them right
                    // before the real packet leaves only what its own pieces produce.
                    processor.packets.clear();
                    for (const auto& piece : sender.frames_of(packet))
                        receiver.process_frame(piece);
                    EXPECT_EQ(processor.packets, std::vector<bytes_t>{packet}) << buffers << " " << round;
                }
            }
        });
        // Shows that the random frames really got as far as reassembly; if all were filtered out
        // earlier, the test would prove little.
        EXPECT_GT(receiver.rx_multi_frame_drop_count() + receiver.rx_invalid_crc_count(), 0u);
    }
}

}  // namespace

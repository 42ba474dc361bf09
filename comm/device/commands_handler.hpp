// The base of the device command handlers (the actuator's and the gateway's).
//
// A transport (UART, USB or CAN) decodes a packet and hands it, with itself as
// the sender, to process_packet. The base remembers that sender as the reply
// path, passes the packet to the derived handler (process_packet_impl) and
// gives it the reply services: binary replies to a chosen or the remembered
// sender, text replies as AsciiProtocol packets, the splitting of a text
// packet into commands and of one command into words (AsciiCommandParser).
//
// A packet whose body is malformed (the handler reads past its end, or a
// record in it is cut short) is dropped and counted, and the device goes on;
// when the handler says the packet's id has a reply, the request is answered
// [id, ERROR_CODE] on the path it came from. What a derived handler must
// supply: process_packet_impl (the dispatch by packet id) and has_reply (which
// requests are answered); optionally process_ascii_command (one text command).
//
// Threads: process_packet runs on the processing thread of the transport that
// decoded the packet ("uart::process", "usb::process", "can::process"); text
// replies may come from any firmware thread, serialised by the reply mutex
// (never in interrupt context). The default sender is a plain pointer: a reply
// goes to whichever transport delivered the latest packet when it is sent.
#pragma once

#include "comm/packet_handler.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace commands {

class CommandsHandler : public vorn::PacketSender, public vorn::PacketProcessor {
public:
    static constexpr std::byte SUCCESS_CODE{0};
    static constexpr std::byte ERROR_CODE{1};
    static constexpr size_t reply_buffer_size = 512;
    static constexpr size_t max_reply_text = reply_buffer_size - 1;

    // `reply_id` leads every text reply (AsciiProtocol, 21, for both firmwares).
    explicit CommandsHandler(std::byte reply_id);
    ~CommandsHandler() override = default;
    CommandsHandler(const CommandsHandler&) = delete;
    CommandsHandler& operator=(const CommandsHandler&) = delete;

    // Through the default sender; false, and nothing sent, without one.
    bool send_packet(const std::byte* data, size_t size) override;
    // Through `sender`, or the default sender when it is null; false without
    // either.
    bool send_packet(std::span<const std::byte> packet, vorn::PacketSender* sender);

    // An empty packet is ignored. A non-null sender becomes the default
    // sender; then the derived handler takes the packet.
    void process_packet(std::span<const std::byte> packet, vorn::PacketSender* sender) override;

    // One text command; the base does nothing.
    virtual void process_ascii_command(std::string_view command);

    void set_sender(vorn::PacketSender* sender) { default_sender_ = sender; }
    // `preferred` when not null, else the default sender (possibly null).
    vorn::PacketSender* get_sender(vorn::PacketSender* preferred) const {
        return preferred != nullptr ? preferred : default_sender_;
    }

    // Text replies to the default sender, one packet each: the reply id and
    // at most 511 text bytes. printf cuts a longer text to 510 characters and
    // a zero byte; print cuts to 511 bytes, with no terminator.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void print(std::string_view text);
    void print(std::string_view text1, std::string_view text2);

    // Splits the body of a text packet at ';' and line feeds and passes each
    // non-empty piece, unchanged, to process_ascii_command.
    void process_ascii_commands(std::string_view text);

    // Packets dropped because their body was malformed.
    uint64_t malformed_packet_count() const { return malformed_packet_count_; }

protected:
    // The derived handler's dispatch of one packet by its id byte. `sender`
    // may be null; resolve it with get_sender. A body read past its end
    // (vorn::buffer::BufferReader) or a cut record (reflexio) may simply
    // raise: the base drops the packet.
    virtual void process_packet_impl(std::span<const std::byte> packet, vorn::PacketSender* sender) = 0;
    // Whether a request with this packet id is answered: a malformed one is
    // then answered [id, ERROR_CODE].
    virtual bool has_reply(std::byte packet_id) const = 0;

private:
    void drop_malformed(std::span<const std::byte> packet, vorn::PacketSender* sender);
    // Sends 1 + size bytes of the reply buffer; the caller holds the mutex.
    void send_reply(size_t size);

    std::byte reply_id_;
    vorn::PacketSender* default_sender_ = nullptr;
    mutex_t reply_mutex_{};
    std::array<std::byte, reply_buffer_size> reply_buffer_{};
    uint64_t malformed_packet_count_ = 0;
};

// The blank-separated words of one command, as views into its text: valid
// only as long as the packet that holds the text. At most max_words words are
// kept; further words are ignored.
class AsciiCommandParser {
public:
    static constexpr size_t max_words = 8;

    // Blanks (0x20 only) separate words; one zero byte that ends the command
    // is not part of its last word.
    void parse(std::string_view command);
    // The closing zero byte of a command with no word, or after a blank, is kept
    // as an empty last word (blanks alone never make one). A shell drops it: it
    // is no word the host typed.
    void drop_closing_zero_word();

    int32_t word_count = 0;
    std::array<std::string_view, max_words> words{};
};

}  // namespace commands

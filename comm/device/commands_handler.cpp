/*
 * Takes decoded packets to the derived handler, turns malformed bodies into an error reply, and
 * builds text replies. A packet enters at process_packet, which records the reply path before it
 * dispatches, so that text printed while the packet is handled goes back to its sender. The text
 * replies share one buffer whose first byte is the reply id; printf and print hold the reply mutex
 * from formatting until send_reply has sent it.
 */
#include "comm/device/commands_handler.hpp"

#include "comm/buffer_reader.hpp"
#include "comm/device/sys_lock.hpp"
#include "mock/sim_log.hpp"

#include "app_utils/reflexio.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace commands {

CommandsHandler::CommandsHandler(std::byte reply_id) : reply_id_(reply_id) { reply_mutex_.init(); }

bool CommandsHandler::send_packet(const std::byte* data, size_t size) {
    if (default_sender_ == nullptr) {
        return false;
    }
    return default_sender_->send_packet(data, size);
}

bool CommandsHandler::send_packet(std::span<const std::byte> packet, vorn::PacketSender* sender) {
    vorn::PacketSender* path = get_sender(sender);
    if (path == nullptr) {
        return false;
    }
    return path->send_packet(packet.data(), packet.size());
}

// Only the two exception types of a malformed body are caught here; any other exception reaches
// the transport's caller.
void CommandsHandler::process_packet(std::span<const std::byte> packet, vorn::PacketSender* sender) {
    if (packet.empty()) {
        return;
    }
    // A null sender leaves the earlier reply path in place.
    if (sender != nullptr) {
        default_sender_ = sender;
    }
    try {
        process_packet_impl(packet, sender);
    } catch (const vorn::buffer::BufferOverrunException&) {
        drop_malformed(packet, sender);
    } catch (const reflexio::DeserializationException&) {
        drop_malformed(packet, sender);
    }
}

void CommandsHandler::drop_malformed(std::span<const std::byte> packet, vorn::PacketSender* sender) {
    ++malformed_packet_count_;
    // Safe to index because process_packet has already returned on an empty packet.
    const std::byte id = packet[0];
    if (::mock::log::enabled()) {
        ::mock::log::line("ERROR - malformed packet", std::to_integer<int>(id), "of", packet.size(), "bytes dropped");
    }
    if (has_reply(id)) {
        const std::array<std::byte, 2> reply{id, ERROR_CODE};
        send_packet(reply, sender);
    }
}

void CommandsHandler::process_ascii_command(std::string_view /*command*/) {}

void CommandsHandler::send_reply(size_t size) {
    reply_buffer_[0] = reply_id_;
    send_packet(reply_buffer_.data(), 1 + size);
}

void CommandsHandler::printf(const char* format, ...) {
    comm::mutex_scope_t lock(reply_mutex_);
    va_list args;
    va_start(args, format);
    // At most 510 characters and the terminator fit; the result is the
    // untruncated length, so a cut text goes out with its terminator.
    const int formatted =
        std::vsnprintf(reinterpret_cast<char*>(reply_buffer_.data() + 1), max_reply_text, format, args);
    va_end(args);
    // A formatting error sends the id byte alone. A 600-character text gives formatted = 600,
    // capped to 511: 510 characters and the zero byte.
    send_reply(formatted < 0 ? 0 : std::min(static_cast<size_t>(formatted), max_reply_text));
}

void CommandsHandler::print(std::string_view text) { print(text, std::string_view()); }

void CommandsHandler::print(std::string_view text1, std::string_view text2) {
    comm::mutex_scope_t lock(reply_mutex_);
    const size_t n1 = std::min(text1.size(), max_reply_text);
    // The second text gets only the room the first leaves: with 500 and 20 bytes, n1 is 500 and n2
    // is 11.
    const size_t n2 = std::min(text2.size(), max_reply_text - n1);
    std::copy_n(text1.data(), n1, reinterpret_cast<char*>(reply_buffer_.data() + 1));
    std::copy_n(text2.data(), n2, reinterpret_cast<char*>(reply_buffer_.data() + 1 + n1));
    send_reply(n1 + n2);
}

void CommandsHandler::process_ascii_commands(std::string_view text) {
    size_t start = 0;
    // A separator at the very end leaves start equal to the size; substr still accepts that and
    // yields an empty piece, which is skipped.
    while (start <= text.size()) {
        const size_t end = text.find_first_of(";\n", start);
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!piece.empty()) {
            process_ascii_command(piece);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
}

void AsciiCommandParser::parse(std::string_view command) {
    word_count = 0;
    std::string_view rest = command;
    for (;;) {
        const size_t first = rest.find_first_not_of(' ');
        if (first == std::string_view::npos) {
            return;
        }
        rest.remove_prefix(first);
        // The rest holds at least one non-blank here, so back() is valid.
        if (rest.back() == '\0') {
            rest.remove_suffix(1);
        }
        const size_t blank = rest.find(' ');
        const std::string_view word = rest.substr(0, blank);
        words[static_cast<size_t>(word_count)] = word;
        ++word_count;
        // Stopping at max_words keeps the next store inside the array.
        if (blank == std::string_view::npos || static_cast<size_t>(word_count) == max_words) {
            return;
        }
        rest.remove_prefix(blank);
    }
}

// A command of one zero byte parses to a single empty word; this brings the count back to 0.
void AsciiCommandParser::drop_closing_zero_word() {
    if (word_count > 0 && words[static_cast<size_t>(word_count - 1)].empty()) {
        --word_count;
    }
}

}  // namespace commands

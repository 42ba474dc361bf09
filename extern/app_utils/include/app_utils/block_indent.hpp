#pragma once
// Verbose logging: indented lines on the standard output.
//
//     app_utils::BlockIndent block(app_utils::make_string(
//         app_utils::parsePrettyFunction(__PRETTY_FUNCTION__), node, timeout), true);
//     ...                                   // lines logged here are one level deeper
//     app_utils::BlockIndent(make_string("reply", id), false);   // one plain line
//
// The depth is one counter for the whole process, not per thread: host threads and
// simulation threads share it, so a line is indented by the blocks open in every thread.
// It is atomic, so concurrent blocks never lose an update; no other lock is held.

#include <atomic>
#include <cstdint>
#include <string>

namespace app_utils {

struct AutoIndent {
    /// Current block depth; raised and lowered only by BlockIndent.
    static std::atomic<uint32_t> m_depth;
};

class BlockIndent {
public:
    /// Prints `text` (when not empty) indented by two blanks per level and flushes; with
    /// `indent` the depth rises by one until this object is destroyed.
    BlockIndent(const std::string& text, bool indent);
    ~BlockIndent();

    BlockIndent(const BlockIndent&) = delete;
    BlockIndent& operator=(const BlockIndent&) = delete;

private:
    bool m_indented;
};

/// The qualified function name of a compiler signature, without return type and parameters:
/// "void vorn::VornClient::jump_to_bootloader(bootlink::BootKey)" gives
/// "vorn::VornClient::jump_to_bootloader".
std::string parsePrettyFunction(std::string prettyFunction);

}  // namespace app_utils

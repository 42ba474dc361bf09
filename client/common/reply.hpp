#pragma once
// What the host reads out of a device's reply [id, body...]; every reader of replies in
// the client goes through these, so that a reply shorter than expected reads the same
// everywhere.

#include <cstddef>
#include <span>
#include <string>

namespace vorn {

/// The body after the id byte as text; empty for a reply without body.
inline std::string reply_text(std::span<const std::byte> reply) {
    if (reply.size() < 2) return {};
    return std::string(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1);
}

/// [id, 0, ...]: the device reports success. An empty or bodiless reply is no success.
inline bool reply_ok(std::span<const std::byte> reply) { return reply.size() >= 2 && reply[1] == std::byte{0}; }

}  // namespace vorn

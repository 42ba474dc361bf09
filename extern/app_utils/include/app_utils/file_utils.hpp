#pragma once
// Files a user names, opened without waiting for another process.
//
// An ordinary open of a FIFO waits until a peer opens its other end, and writing one waits
// for the peer to read: a call handed such a path may never return. A socket's path cannot
// be opened at all. These functions look at the path first and refuse what they cannot use
// without touching it, then open without waiting (O_NONBLOCK) and look again at the file
// they opened (fstat), so that a FIFO put at the path in between is refused as well.
//
// Errors are app_utils::Exception with a text that begins with the path; `what` names the
// file the caller expected ("a configuration file"). Any thread may call these; none keeps
// state.

#include <istream>
#include <memory>
#include <string_view>

namespace app_utils {

/// The regular file at `path`, open for reading; the file closes with the stream. Raises
/// "<path> does not exist", "<path> is a directory, not <what>", "<path> is not a regular
/// file, not <what>" (a FIFO, a socket, a device such as /dev/zero, which never ends) or
/// "<path> cannot be opened for reading: <reason>".
std::unique_ptr<std::istream> open_regular_file(std::string_view path, std::string_view what);

/// Replaces what the file at `path` holds with `text`: a missing file is created, a regular
/// file emptied first, a device such as /dev/null written as an ordinary open would. Raises
/// "<path> is a FIFO, not <what>" or "<path> is a socket, not <what>" before anything is
/// written, "<path> cannot be opened for writing: <reason>" or "<path> could not be written:
/// <reason>".
void write_file(std::string_view path, std::string_view text, std::string_view what);

}  // namespace app_utils

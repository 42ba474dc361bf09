#pragma once
// app_utils::Exception: the error type of the whole system.
//
// Its text is fixed at construction and reads, in order:
//   the call stack, one line per frame ("  " name LF), outermost caller first;
//   LF "thrown from " file ":" line " " function "():" LF;
//   the message, joined by app_utils::make_string with the lines above as first argument.
//
// Throw with the macro, which builds the position text from the throw site:
//     APP_THROW(app_utils::Exception, "wrong message size:", size);
//     APP_THROW(vorn::TimeoutException);              // position text only
// APP_EXCEPTION builds the same object without throwing it (to keep it for later).
//
// Subclasses add no data and take the constructor over: `using Exception::Exception;`.
// Everything here may be called from any thread; each thread sees its own stack.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_utils/make_string.hpp"

namespace app_utils {

class Exception : public std::runtime_error {
public:
    /// `position` is the text of formatStackInfo; `message` are make_string pieces.
    template <class... Message>
    explicit Exception(std::string&& position, Message&&... message)
        : std::runtime_error(make_string(std::move(position), std::forward<Message>(message)...)) {}

    /// The call stack and the "thrown from" line of a throw site.
    static std::string formatStackInfo(const char* file, unsigned long line, const char* function);
};

/// Frame names of the calling thread's stack, outermost first, at most `maxFrames` captured
/// (the innermost ones are kept). Interpreter frames collapse into one entry.
std::vector<std::string> getBackTrace(unsigned int maxFrames);

/// The part of an exception text after its last position line (LF followed by the message).
std::string_view stripTrace(std::string_view text);

/// Two exception texts joined under a "Root cause" heading; the part they share at their
/// beginning is written once.
std::string combineTraces(std::string trace, const std::string& rootCause);

/// For a terminate handler: prints the exception being handled to the standard error
/// stream and ends the process with exit status 1.
[[noreturn]] void handleUncaughtException();

namespace details {
/// What one backtrace_symbols line contributes to a frame list.
struct frame_t {
    enum class kind_t { name, dropped, python };
    kind_t kind;
    std::string name;  ///< the frame name, for kind name
};
/// The frame of one symbol line: an interpreter frame, a frame that adds nothing (no
/// symbol, an ignored prefix), or a frame name.
frame_t frameFromSymbol(std::string_view line);
/// The frame names that backtrace_symbols lines give, `lines[0]` being the capturing
/// function (never used). Split out of getBackTrace so the rules can be checked on made-up
/// lines.
std::vector<std::string> frameNamesFromSymbols(const std::vector<std::string_view>& lines);
}  // namespace details

}  // namespace app_utils

#define APP_EXCEPTION(ExceptionType, ...) \
    ExceptionType(::app_utils::Exception::formatStackInfo(__FILE__, __LINE__, __func__) __VA_OPT__(, ) __VA_ARGS__)

#define APP_THROW(ExceptionType, ...) throw APP_EXCEPTION(ExceptionType __VA_OPT__(, ) __VA_ARGS__)

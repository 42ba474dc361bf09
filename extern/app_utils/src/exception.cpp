#include "app_utils/exception.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "app_utils/process_fork.hpp"
#include "app_utils/string_utils.hpp"

namespace app_utils {
namespace {

// Frames of the program's entry, the test runner and the interpreter tell nothing about
// where an error came from.
constexpr std::array<std::string_view, 10> kIgnoredFramePrefixes = {
    "__libc_start_main",      "main", "RUN_ALL_TESTS()", "testing::", "bool testing::internal",
    "void testing::internal", "_Py",  "PyRun_",          "PyObject_", "PyEval"};

bool is_ignored_frame(std::string_view name) {
    for (std::string_view prefix : kIgnoredFramePrefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

std::string demangle_symbol(const std::string& symbol) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && text ? std::string(text.get()) : symbol;
}

/// Default template arguments make standard-library frames unreadable; drop them.
void shorten_frame_name(std::string& name) {
    static constexpr std::string_view kAllocator = ", std::allocator<";
    try {
        std::size_t at;
        while (name.size() > 16 && (at = name.rfind(kAllocator)) != std::string::npos) {
            const std::size_t open = at + kAllocator.size() - 1;
            const std::size_t close = strutils::findMatchingClose(name, open);
            name.erase(at, close == std::string::npos ? std::string::npos : close - at + 1);
        }
        strutils::replaceAll(name, "std::", "");
    } catch (const std::exception& e) {
        std::cout << e.what();
    }
}

}  // namespace

namespace details {

frame_t frameFromSymbol(std::string_view line) {
    if (line.starts_with("python(")) return {frame_t::kind_t::python, {}};
    const std::size_t close = line.find(')');
    const std::size_t open = close == std::string_view::npos ? close : line.rfind('(', close);
    const std::size_t plus = close == std::string_view::npos ? close : line.rfind('+', close);
    if (close == std::string_view::npos || open == std::string_view::npos || plus == std::string_view::npos ||
        plus < open) {
        return {frame_t::kind_t::name, std::string(line)};
    }
    std::string name = demangle_symbol(std::string(line.substr(open + 1, plus - open - 1)));
    if (name.empty() || is_ignored_frame(name)) return {frame_t::kind_t::dropped, {}};
    shorten_frame_name(name);
    return {frame_t::kind_t::name, std::move(name)};
}

namespace {

/// The frame names of frames count - 1 (the outermost) down to 1, frame 0 being the
/// capturing function: the interpreter's frames collapse into one entry at the place of
/// the outermost of them.
template <class FrameOf>
std::vector<std::string> assembleFrames(std::size_t count, FrameOf&& frame_of) {
    std::vector<std::string> frames;
    if (count < 2) return frames;
    bool python_seen = false;
    for (std::size_t i = count - 1; i >= 1; --i) {
        const frame_t& frame = frame_of(i);
        if (frame.kind == frame_t::kind_t::python) {
            if (!python_seen) frames.emplace_back("[skipping python stack]");
            python_seen = true;
        } else if (frame.kind == frame_t::kind_t::name) {
            frames.push_back(frame.name);
        }
    }
    return frames;
}

}  // namespace

std::vector<std::string> frameNamesFromSymbols(const std::vector<std::string_view>& lines) {
    std::vector<frame_t> frames;
    frames.reserve(lines.size());
    for (const std::string_view line : lines)
        frames.push_back(frameFromSymbol(line));
    return assembleFrames(frames.size(), [&](std::size_t i) -> const frame_t& { return frames[i]; });
}

}  // namespace details

namespace {

// Turning a return address into a frame name (its symbol line, demangling, shortening)
// costs far more than capturing it, and an address always names the same frame: each is
// resolved once per process and kept. The table grows with the distinct return addresses
// of the code that throws, which the program's code bounds. (A library unloaded and another
// loaded at its addresses would show stale names; the process never unloads code.)
class frame_table_t {
public:
    /// The frames of `addresses` (frame 0 first), resolving the ones not seen before.
    std::vector<const details::frame_t*> frames_of(std::span<void* const> addresses) {
        std::vector<const details::frame_t*> frames(addresses.size(), nullptr);
        std::vector<std::size_t> missing;
        {
            const std::shared_lock lock(mutex);
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                const auto found = table.find(addresses[i]);
                if (found == table.end())
                    missing.push_back(i);
                else
                    frames[i] = &found->second;
            }
        }
        if (missing.empty()) return frames;

        std::vector<void*> unknown;
        unknown.reserve(missing.size());
        for (const std::size_t i : missing)
            unknown.push_back(addresses[i]);
        std::unique_ptr<char*, void (*)(void*)> symbols(
            ::backtrace_symbols(unknown.data(), static_cast<int>(unknown.size())), std::free);
        if (!symbols) return {};
        std::vector<details::frame_t> resolved;
        resolved.reserve(unknown.size());
        for (std::size_t k = 0; k < unknown.size(); ++k)
            resolved.push_back(details::frameFromSymbol(symbols.get()[k]));

        const std::unique_lock lock(mutex);
        for (std::size_t k = 0; k < missing.size(); ++k) {
            // Entries of an unordered_map keep their address while the map grows.
            frames[missing[k]] = &table.try_emplace(unknown[k], std::move(resolved[k])).first->second;
        }
        return frames;
    }

private:
    std::shared_mutex mutex;
    std::unordered_map<void*, details::frame_t> table;  // guarded by mutex
};

// Threads may still throw while the process's statics are torn down; a child of fork()
// resolves into a table of its own, and the frames already handed out stay where they are.
frame_table_t& frame_table() { return per_process<frame_table_t>(); }

}  // namespace

// Kept out of line: frame 0 must be this function for the callers' frame counts to hold.
__attribute__((noinline)) std::vector<std::string> getBackTrace(unsigned int maxFrames) {
    std::vector<void*> addresses(maxFrames);
    const int captured = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    if (captured < 2) return {};
    const std::vector<const details::frame_t*> frames =
        frame_table().frames_of(std::span<void* const>(addresses.data(), static_cast<std::size_t>(captured)));
    if (frames.empty()) return {};
    return details::assembleFrames(frames.size(), [&](std::size_t i) -> const details::frame_t& { return *frames[i]; });
}

__attribute__((noinline)) std::string Exception::formatStackInfo(const char* file, unsigned long line,
                                                                 const char* function) {
    std::string text;
    for (const std::string& frame : getBackTrace(50)) {
        if (frame.find("formatStackInfo") != std::string::npos) continue;
        text += "  ";
        text += frame;
        text += '\n';
    }
    text += "\nthrown from ";
    text += file;
    text += ':';
    text += std::to_string(line);
    text += ' ';
    text += function;
    text += "():\n";
    return text;
}

std::string_view stripTrace(std::string_view text) {
    static constexpr std::string_view kPositionLine = "\nthrown from ";
    const std::size_t at = text.rfind(kPositionLine);
    if (at == std::string_view::npos) return text;
    const std::size_t end = text.find('\n', at + 1);
    return end == std::string_view::npos ? text.substr(text.size()) : text.substr(end);
}

std::string combineTraces(std::string trace, const std::string& rootCause) {
    const std::size_t shorter = std::min(trace.size(), rootCause.size());
    std::size_t shared = 0;
    while (shared < shorter && trace[shared] == rootCause[shared])
        ++shared;
    trace += "\n  Root cause:\n";
    trace.append(rootCause, shared, std::string::npos);
    return trace;
}

void handleUncaughtException() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            std::cerr << "Uncaught exception:\n" << e.what() << "\n\n";
        } catch (...) {
            std::cerr << "Terminated due to unknown exception \n";
        }
    } else {
        std::cerr << "Terminated due to unknown reason :(\n";
    }
    std::cerr.flush();
    std::cout.flush();
    // Called from a terminate handler while other threads may still run: skip the
    // static destructors that could deadlock with them.
    std::_Exit(1);
}

}  // namespace app_utils

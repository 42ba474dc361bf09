#include "app_utils/exception.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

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

std::vector<std::string> frameNamesFromSymbols(const std::vector<std::string_view>& lines) {
    std::vector<std::string> frames;
    if (lines.size() < 2) return frames;
    bool python_seen = false;
    for (std::size_t i = lines.size() - 1; i >= 1; --i) {
        const std::string_view line = lines[i];
        if (line.starts_with("python(")) {
            if (!python_seen) frames.emplace_back("[skipping python stack]");
            python_seen = true;
            continue;
        }
        const std::size_t close = line.find(')');
        const std::size_t open = close == std::string_view::npos ? close : line.rfind('(', close);
        const std::size_t plus = close == std::string_view::npos ? close : line.rfind('+', close);
        if (close == std::string_view::npos || open == std::string_view::npos || plus == std::string_view::npos ||
            plus < open) {
            frames.emplace_back(line);
            continue;
        }
        std::string name = demangle_symbol(std::string(line.substr(open + 1, plus - open - 1)));
        if (name.empty() || is_ignored_frame(name)) continue;
        shorten_frame_name(name);
        frames.push_back(std::move(name));
    }
    return frames;
}

}  // namespace details

// Kept out of line: frame 0 must be this function for the callers' frame counts to hold.
__attribute__((noinline)) std::vector<std::string> getBackTrace(unsigned int maxFrames) {
    std::vector<void*> addresses(maxFrames);
    const int captured = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    if (captured < 2) return {};
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(addresses.data(), captured), std::free);
    if (!symbols) return {};
    std::vector<std::string_view> lines(symbols.get(), symbols.get() + captured);
    return details::frameNamesFromSymbols(lines);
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

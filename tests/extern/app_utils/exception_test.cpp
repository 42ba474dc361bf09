/*
 * Checks the text carried by exceptions, the stack traces inside it, the process exit for uncaught
 * exceptions, and the indented block output. An exception's text is built as stack, then throw
 * position, then message, and the tests cut it apart in that order. Frame names are tested twice:
 * from hand-written symbol lines, and from real stacks, where two helper functions capture the
 * same callers with and without the table of resolved names. The indentation depth is shared state
 * of the whole process, so each block test has to leave it at zero for the next.
 */
#include "app_utils/exception.hpp"

#include <execinfo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_utils/block_indent.hpp"

// Outside the anonymous namespace, so that their frames have exported names.

// The frames of the calling stack straight from the platform's symbol lines, resolved
// afresh at every call; frame 0 (this function) is never used, as getBackTrace's own.
__attribute__((noinline)) std::vector<std::string> uncachedBackTrace() {
    std::vector<void*> addresses(50);
    const int captured = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    char** symbols = ::backtrace_symbols(addresses.data(), captured);
    // These views point into the block returned by backtrace_symbols, so the frames must be
    // complete strings of their own before that block is freed.
    const std::vector<std::string_view> lines(symbols, symbols + captured);
    std::vector<std::string> frames = app_utils::details::frameNamesFromSymbols(lines);
    // The array and its strings are one allocation, so only the outer pointer is freed.
    std::free(symbols);
    return frames;
}

// The same stack, through getBackTrace or resolved afresh.
__attribute__((noinline)) std::vector<std::string> exceptionTestTrace(bool cached) {
    std::vector<std::string> frames = cached ? app_utils::getBackTrace(50) : uncachedBackTrace();
    asm volatile("");  // no tail call: this frame stays on the stack
    return frames;
}

namespace {

TEST(Exception, TextIsStackThenPositionThenMessage) {
    struct Case {
        const char* what;
        std::function<void()> thrower;
        std::string message;
    };
    // The message follows make_string's blank rule. A literal starting with a colon or comma
    // attaches directly, while a std::string is never inspected, so ":kept" still gets a blank in
    // front.
    const std::vector<Case> cases = {
        {"words", [] { APP_THROW(app_utils::Exception, "wrong message size:", 3); }, " wrong message size: 3"},
        {"colon first", [] { APP_THROW(app_utils::Exception, ": no data left"); }, ": no data left"},
        {"comma first", [] { APP_THROW(app_utils::Exception, ", then", 2); }, ", then 2"},
        {"string first", [] { APP_THROW(app_utils::Exception, std::string(":kept"), "as is"); }, " :kept as is"},
        {"position only", [] { APP_THROW(app_utils::Exception); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        try {
            c.thrower();
        } catch (const app_utils::Exception& e) {
            text = e.what();
        }
        // Searches from the end, as the position is the last part before the message.
        const std::size_t at = text.rfind("\nthrown from ");
        ASSERT_NE(at, std::string::npos) << text;
        // Thrown inside a lambda, so the function is operator().
        const std::string position = text.substr(at);
        // Only the start and the end of the position are compared, which leaves the line number
        // out, so moving the code does not break the test.
        EXPECT_TRUE(position.starts_with(std::string("\nthrown from ") + __FILE__ + ":")) << position;
        EXPECT_TRUE(position.ends_with(" operator()():\n" + c.message)) << position;
        const std::string stack = text.substr(0, at + 1);  // the split's views point into it
        for (std::string_view line : app_utils::strutils::split('\n', stack)) {
            EXPECT_TRUE(line.starts_with("  ")) << line;
            // The exception's own formatting code must not show up among the reported frames.
            EXPECT_FALSE(app_utils::strutils::contains(line, "formatStackInfo")) << line;
        }
    }
}

// Inheriting the constructors is enough for the macros to build a subclass.
struct SubclassException : app_utils::Exception {
    using Exception::Exception;
};

TEST(Exception, SubclassesAndStoredExceptionsKeepTheText) {
    // Builds the exception without throwing it, so the stack and position are those of this line,
    // not of the later throw.
    const auto stored = APP_EXCEPTION(SubclassException, "late", 1);
    const std::string text = stored.what();
    EXPECT_TRUE(text.ends_with("():\n late 1")) << text;
    try {
        // Throws a copy. Caught through the base class it must still show the same text, so
        // nothing is captured again at the throw.
        throw stored;
    } catch (const app_utils::Exception& e) {
        EXPECT_EQ(e.what(), text);
    }
    EXPECT_EQ(app_utils::make_string("caught:", stored), "caught: " + text);
}

TEST(Exception, FrameNamesFromSymbolLines) {
    struct Case {
        const char* what;
        std::vector<std::string_view> lines;  // innermost first, as the platform gives them
        std::vector<std::string> frames;      // outermost first
    };
    const std::vector<Case> cases = {
        {"too few frames", {"self(+0x1) [0x1]"}, {}},
        {"frame 0 is never used", {"lib.so(_Z3foov+0x1) [0x1]", "lib.so(_Z3barv+0x2) [0x2]"}, {"bar()"}},
        {"outermost first", {"x", "lib.so(_Z3barv+0x2) [0x2]", "lib.so(_Z3bazv+0x3) [0x3]"}, {"baz()", "bar()"}},
        {"no symbol", {"x", "lib.so(+0x2) [0x2]"}, {}},
        {"unparsable line kept", {"x", "some odd line"}, {"some odd line"}},
        {"plus before paren kept", {"x", "a+b(c) [0x2]"}, {"a+b(c) [0x2]"}},
        {"undemangled symbol kept", {"x", "lib.so(plain_c_function+0x2) [0x2]"}, {"plain_c_function"}},
        {"ignored prefixes",
         {"x", "lib.so(_Z3barv+0x2) [0x2]", "t(main+0x1) [0x1]", "libc.so(__libc_start_main+0x1) [0x1]",
          "p(_PyEval_EvalFrame+0x1) [0x1]"},
         {"bar()"}},
        {"interpreter frames collapse",
         {"x", "lib.so(_Z3barv+0x2) [0x2]", "python(+0x5) [0x5]", "lib.so(_Z3bazv+0x3) [0x3]", "python(+0x7) [0x7]",
          "python(+0x9) [0x9]"},
         {"[skipping python stack]", "baz()", "bar()"}},
        {"allocators and std:: dropped",
         {"x", "lib.so(_ZNSt6vectorIiSaIiEE9push_backERKi+0x2) [0x2]"},
         {"vector<int >::push_back(int const&)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(app_utils::details::frameNamesFromSymbols(c.lines), c.frames);
    }
}

TEST(Exception, BackTraceKeepsTheInnermostFrames) {
    // Held in a std::function captured by reference, because a lambda cannot name itself. Sixty
    // levels make the stack far deeper than the five frames asked for.
    std::function<std::size_t(int)> recurse = [&](int depth) -> std::size_t {
        return depth == 0 ? app_utils::getBackTrace(5).size() : recurse(depth - 1);
    };
    // Five captured addresses less getBackTrace's own leave four at most; fewer is fine, since
    // frames without a usable name are dropped. With a limit of 1 only its own frame is captured,
    // hence the empty result below.
    EXPECT_LE(recurse(60), 4u);
    EXPECT_TRUE(app_utils::getBackTrace(1).empty());
}

// The frames up to exceptionTestTrace: under AddressSanitizer the platform's capture adds
// a frame of its own, so the capturing function may show below it.
std::vector<std::string> callers(std::vector<std::string> frames) {
    // The innermost frame is at the back, so popping there removes what lies below
    // exceptionTestTrace. If that name is absent the result is empty.
    while (!frames.empty() && !frames.back().starts_with("exceptionTestTrace"))
        frames.pop_back();
    return frames;
}

TEST(Exception, FrameNamesAreTheSameWhetherResolvedBeforeOrNot) {
    // Names are kept per return address: the second call finds every frame resolved.
    const std::vector<std::string> fresh = exceptionTestTrace(false);
    // The calls sit at different return addresses of this test, but the names carry no offset, so
    // the lists can be equal.
    const std::vector<std::string> first = exceptionTestTrace(true);
    const std::vector<std::string> again = exceptionTestTrace(true);
    // Two empty lists would compare equal, so this has to be checked first.
    ASSERT_FALSE(callers(fresh).empty());
    // Only the callers are compared, since the innermost frames differ between the two ways of
    // capturing. The next check can compare whole lists, as both took the same way.
    EXPECT_EQ(callers(first), callers(fresh));
    EXPECT_EQ(again, first);

    // Threads that capture at once share the table.
    std::vector<std::vector<std::string>> seen(4);
    // Each thread writes to its own element of seen, which is not resized while they run, so the
    // captured references stay valid.
    std::vector<std::thread> threads;
    for (auto& frames : seen)
        threads.emplace_back([&frames] { frames = exceptionTestTrace(true); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& frames : seen) {
        // Compared with each other and not with the traces above, because a new thread's stack has
        // different outer frames.
        EXPECT_EQ(frames, seen.front());
        EXPECT_FALSE(callers(frames).empty());
    }
}

TEST(Exception, StripAndCombineTraces) {
    const std::string first = "  a\n  b\n\nthrown from f.cpp:1 f():\n first";
    const std::string second = "  a\n  b\n  c\n\nthrown from g.cpp:2 g():\n second";
    struct Case {
        std::string text, stripped;
    };
    // Everything up to the last position line goes, the line feed before the message stays. With
    // two traces in one text only the last message is left, and text without a position is
    // returned unchanged.
    for (const Case& c :
         {Case{"no position", "no position"}, Case{first, "\n first"}, Case{first + "\n" + second, "\n second"}})
        EXPECT_EQ(app_utils::stripTrace(c.text), c.stripped);

    // The leading frames that both traces share, a and b, are left out of the second, so only c
    // and what follows appear below the heading.
    EXPECT_EQ(app_utils::combineTraces(first, second),
              first + "\n  Root cause:\n" + "  c\n\nthrown from g.cpp:2 g():\n second");
    // Identical texts share everything, which leaves the heading with nothing below it.
    EXPECT_EQ(app_utils::combineTraces(first, first), first + "\n  Root cause:\n");
}

TEST(ExceptionDeathTest, UncaughtExceptionsEndTheProcess) {
    // The statement runs in a child process, so the exit does not end the test run. The pattern is
    // matched against its stderr, and the middle part skips the stack and position lines.
    EXPECT_EXIT(
        {
            try {
                APP_THROW(app_utils::Exception, "lost");
            } catch (...) {
                app_utils::handleUncaughtException();
            }
        },
        testing::ExitedWithCode(1), "Uncaught exception:\n(.|\n)*lost");
    EXPECT_EXIT(
        {
            try {
                // An int is not derived from any exception class, so there is no text to print and
                // the generic message is used.
                throw 5;
            } catch (...) {
                app_utils::handleUncaughtException();
            }
        },
        testing::ExitedWithCode(1), "Terminated due to unknown exception");
    // Called outside a catch block there is no current exception, which is a third case with its
    // own message.
    EXPECT_EXIT(app_utils::handleUncaughtException(), testing::ExitedWithCode(1), "Terminated due to unknown reason");
}

TEST(BlockIndent, NestedBlocksIndentTheirLines) {
    testing::internal::CaptureStdout();
    {
        // With true the indentation lasts until the object's scope ends, so the object needs a
        // name; the unnamed ones with false print one line and leave the depth as it was.
        app_utils::BlockIndent outer("call(1)", true);
        {
            // Each open block adds two blanks. The silent one counts too, so "inner" is printed at
            // depth 2 with four blanks and "deep" at depth 3 with six.
            app_utils::BlockIndent middle("", true);  // prints nothing, still indents
            app_utils::BlockIndent inner("inner", true);
            app_utils::BlockIndent("deep", false);
        }
        app_utils::BlockIndent("back", false);
    }
    app_utils::BlockIndent("done", false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "call(1)\n    inner\n      deep\n  back\ndone\n");
    EXPECT_EQ(app_utils::AutoIndent::m_depth.load(), 0u);
}

TEST(BlockIndent, DepthIsSharedByAllThreads) {
    testing::internal::CaptureStdout();
    {
        app_utils::BlockIndent outer("", true);
        // Joined in the same statement, so the line is printed while the outer block is still
        // open. It gets two blanks although the block belongs to another thread.
        std::thread([] { app_utils::BlockIndent("other thread", false); }).join();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  other thread\n");
}

TEST(BlockIndent, PrettyFunctionNames) {
    struct Case {
        std::string signature, name;
    };
    // The result is the part before the opening parenthesis and after the last blank ahead of it.
    // Thus colons in the parameter types do not matter, and "void a b::c::d", with no parenthesis,
    // still gives "b::c::d".
    for (const Case& c : {
             Case{"void vorn::VornClient::jump_to_bootloader(bootlink::BootKey)",
                  "vorn::VornClient::jump_to_bootloader"},
             Case{"std::vector<int> vorn::Hub::ids(int) const", "vorn::Hub::ids"},
             Case{"void a b::c::d", "b::c::d"},
             Case{"void free_function(int)", "free_function"},
             Case{"", ""},
         })
        EXPECT_EQ(app_utils::parsePrettyFunction(c.signature), c.name) << c.signature;
}

}  // namespace

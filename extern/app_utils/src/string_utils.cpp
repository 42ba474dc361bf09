/*
 * Cuts, searches and rewrites text, turns mangled type names into readable ones, and reads bool
 * and float values. The splitting and stripping functions return views into the caller's buffer,
 * so that buffer has to outlive the results. The bracket functions share kOpenSymbols and
 * kCloseSymbols, and splitParse drives a PieceScanner that keeps separators inside brackets from
 * cutting. parseTypeName keeps its results in a cache guarded by a mutex. The value readers report
 * bad input by throwing and write their output only after the checks pass.
 */
#include "app_utils/string_utils.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <utility>

#include "app_utils/exception.hpp"
#include "app_utils/process_fork.hpp"

namespace app_utils {
namespace strutils {

bool isOpenSymbol(char c) noexcept { return kOpenSymbols.find(c) != std::string_view::npos; }

bool isCloseSymbol(char c) noexcept { return kCloseSymbols.find(c) != std::string_view::npos; }

// The two symbol strings are parallel: a close symbol sits at the index of its open symbol, so a
// new pair must take the same place in both.
char getCloseSymbol(char c) {
    const std::size_t i = kOpenSymbols.find(c);
    if (i == std::string_view::npos) APP_THROW(Exception, "no close symbol found for", c);
    return kCloseSymbols[i];
}

bool contains(std::string_view text, std::string_view part) noexcept {
    return text.find(part) != std::string_view::npos;
}

bool contains(std::string_view text, char c) noexcept { return text.find(c) != std::string_view::npos; }

bool startswith(std::string_view text, std::string_view prefix) noexcept { return text.starts_with(prefix); }

bool startswith(std::string_view text, char c) noexcept { return text.starts_with(c); }

bool endswith(std::string_view text, std::string_view suffix) noexcept { return text.ends_with(suffix); }

bool endswith(std::string_view text, char c) noexcept { return text.ends_with(c); }

void strip_in_place(std::string_view& text, std::string_view chars) noexcept {
    const std::size_t begin = text.find_first_not_of(chars);
    if (begin == std::string_view::npos) {
        // Cutting at the end, instead of assigning a default view, keeps the empty result pointing
        // into the caller's buffer.
        text = text.substr(text.size());
        return;
    }
    text = text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

std::string_view strip(std::string_view text, std::string_view chars) noexcept {
    strip_in_place(text, chars);
    return text;
}

// Writes into the array whose first element is out, which must have room for maxPieces views.
// Empty pieces between separators are kept, but not one after a trailing separator: "a,,b," gives
// "a", "" and "b".
std::size_t split(std::string_view text, char sep, std::string_view& out, std::size_t maxPieces) {
    std::string_view* pieces = &out;
    std::size_t count = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != sep) continue;
        pieces[count++] = text.substr(start, i - start);
        // Once the array is full the remaining text is dropped: "a,b,c" with room for 2 gives "a"
        // and "b".
        if (count == maxPieces) return count;
        start = i + 1;
    }
    if (start < text.size()) pieces[count++] = text.substr(start);
    return count;
}

// Unlike the overload above, this one skips empty pieces and returns what follows the last allowed
// split as one piece: "a,b,c" with maxSplits 1 gives "a" and "b,c". A negative maxSplits sets no
// limit. Empty text gives one empty view.
std::vector<std::string_view> split(char sep, std::string_view text, bool strip, int maxSplits) {
    auto finish = [strip](std::string_view piece) { return strip ? strutils::strip(piece) : piece; };
    if (text.empty()) return {text};
    if (maxSplits == 0) return {finish(text)};

    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != sep) continue;
        // The test comes before stripping, so a piece made only of stripped characters is kept and
        // comes out empty.
        if (i > start) pieces.push_back(finish(text.substr(start, i - start)));
        start = i + 1;
        if (maxSplits > 0 && pieces.size() == static_cast<std::size_t>(maxSplits)) break;
    }
    if (start < text.size()) pieces.push_back(finish(text.substr(start)));
    return pieces;
}

std::vector<std::string_view> splitNoEmpty(char sep, std::string_view text) { return split(sep, text, true, -1); }

// The number of views tells whether sep was found: two for the text before and after its first
// occurrence, one for the whole text. An empty sep counts as found at the start.
std::vector<std::string_view> splitM(std::string_view sep, std::string_view text) {
    if (sep.empty()) return {text.substr(0, 0), text};
    const std::size_t at = text.find(sep);
    if (at == std::string_view::npos) return {text};
    return {text.substr(0, at), text.substr(at + sep.size())};
}

namespace {

/// Cuts one piece after the other off a text, keeping the close symbols it still expects.
class PieceScanner {
public:
    PieceScanner(std::string_view text, char sep) : m_text(text), m_sep(sep) {}

    // Only size + 1 means done. A position equal to the size still owes one empty piece, so "a,"
    // gives "a" and "".
    bool done() const { return m_pos > static_cast<int>(m_text.size()); }

    /// The rest of the text, unchecked.
    std::string_view rest() {
        const std::string_view piece = m_text.substr(static_cast<std::size_t>(m_pos));
        m_pos = static_cast<int>(m_text.size()) + 1;
        return piece;
    }

    std::string_view next() {
        const int start = m_pos;
        const int size = static_cast<int>(m_text.size());
        m_pending.clear();
        for (int i = start; i < size; ++i) {
            const char c = m_text[static_cast<std::size_t>(i)];
            if (strutils::isOpenSymbol(c)) {
                m_pending.push_back(strutils::getCloseSymbol(c));
            } else if (c == '>') {
                if (m_pending.empty())
                    APP_THROW(Exception, "Inbalanced brackets in string \"", m_text, "\".", "Found closing bracket", c,
                              "without any matching opening bracket.");
                if (m_pending.back() != '>')
                    APP_THROW(Exception, "Imbalanced brackets in string \"", m_text, "\".", "Expected closing bracket",
                              m_pending.back(), ", but found", c);
                m_pending.pop_back();
            } else if (strutils::isCloseSymbol(c)) {
                // A close symbol other than '>' that does not match the last open one is passed
                // over as plain text.
                if (!m_pending.empty() && m_pending.back() == c) m_pending.pop_back();
            } else if (c == m_sep && m_pending.empty()) {
                m_pos = i + 1;
                return m_text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
            }
        }
        // An unclosed '<' is a comparison more often than a bracket.
        if (std::any_of(m_pending.begin(), m_pending.end(), [](char s) { return s != '>'; }))
            APP_THROW(Exception, "Imbalanced brackets in string \"", m_text, "\".");
        m_pos = size + 1;
        return m_text.substr(static_cast<std::size_t>(start));
    }

private:
    std::string_view m_text;
    char m_sep;
    int m_pos = 0;
    std::string m_pending;
};

}  // namespace

// Cuts only at separators outside brackets: "f<a,b>,c" gives "f<a,b>" and "c". Empty pieces are
// kept, and a negative maxSplits sets no limit.
std::vector<std::string_view> splitParse(std::string_view text, char sep, bool strip, int maxSplits) {
    if (text.empty()) return {text};
    std::vector<std::string_view> pieces;
    PieceScanner scanner(text, sep);
    while (!scanner.done()) {
        // After maxSplits pieces the rest is taken whole, without a bracket check.
        const bool last = maxSplits >= 0 && pieces.size() == static_cast<std::size_t>(maxSplits);
        const std::string_view piece = last ? scanner.rest() : scanner.next();
        pieces.push_back(strip ? strutils::strip(piece) : piece);
    }
    return pieces;
}

std::vector<std::string_view> splitParse(std::string_view text, char sep, bool strip) {
    return splitParse(text, sep, strip, -1);
}

// Counts only the kind of bracket found at pos and ignores other kinds in between. In "<a<b>c>"
// from 0 the depth is 2 at index 2, 1 again at index 4, and the result is 6. An unclosed bracket
// gives npos.
std::size_t findMatchingClose(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) APP_THROW(Exception, "inconsistent inputs");
    const char open = text[pos];
    if (!isOpenSymbol(open)) APP_THROW(Exception, open, "is not a supported open symbol in", text);
    const char close = getCloseSymbol(open);
    int depth = 1;
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == open) {
            ++depth;
        } else if (text[i] == close) {
            if (depth == 1) return i;
            --depth;
        }
    }
    return std::string_view::npos;
}

bool enclosedInBraces(std::string_view text, std::string_view braces) {
    if (braces.size() != 2) APP_THROW(Exception, "invalid braces specification:", braces);
    if (text.size() < 2 || text.front() != braces[0]) return false;
    int depth = 1;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == braces[0]) {
            ++depth;
        } else if (text[i] == braces[1]) {
            // The brace that closes the first one decides: in "{a}{b}" that is index 2 of 6
            // characters, so the text as a whole is not enclosed.
            if (depth == 1) return i + 1 == text.size();
            --depth;
        }
    }
    return false;
}

std::string_view stripBraces(std::string_view text, std::string_view braces) {
    text = strip(text);
    // Removes one pair only, so "{{a}}" gives "{a}".
    if (enclosedInBraces(text, braces)) return text.substr(1, text.size() - 2);
    return text;
}

std::string_view stripVectorBraces(std::string_view text) { return stripBraces(text, "{}"); }

std::string_view lastLine(std::string_view text) noexcept {
    const std::size_t lf = text.rfind('\n');
    return lf == std::string_view::npos ? text : text.substr(lf + 1);
}

// Neither from nor to may view text itself, which changes during the loop.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Stepping over the inserted text keeps it from being searched again; replacing "a" by
        // "aa" would otherwise never end.
        at += to.size();
    }
}

std::string toLower(std::string text) {
    // std::tolower is defined only for unsigned char values and EOF, so a negative char has to be
    // cast first.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string toUpper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> splitByRegex(const std::string& text, const char* pattern) {
    const std::regex re(pattern);
    // Index -1 selects the text between the matches. The pieces are copies and may outlive text; a
    // match at the very start gives an empty first piece.
    return {std::sregex_token_iterator(text.begin(), text.end(), re, -1), std::sregex_token_iterator()};
}

}  // namespace strutils

namespace {

std::string demangle(const std::string& name) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so std::free has to release it. A name that
    // is not a mangled one gives a nonzero status and is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

std::string readable_type_name(std::string_view name, bool stripNamespace) {
    std::string text = demangle(std::string(name));
    for (std::string_view word : {"class ", "struct "}) {
        if (text.starts_with(word)) {
            text.erase(0, word.size());
            break;
        }
    }
    // A first blank behind the last '>' cuts the text there: "Foo<int> const" becomes "Foo<int>",
    // while the blank in "Foo<int, 2>" lies inside the brackets and cuts nothing.
    const std::size_t lastAngle = text.rfind('>');
    const std::size_t firstBlank = text.find(' ');
    if (firstBlank != std::string::npos && (lastAngle == std::string::npos || firstBlank > lastAngle))
        text.erase(firstBlank);
    if (text.empty()) return text;
    text.erase(0, std::min(text.find_first_not_of("0123456789"), text.size()));
    if (!stripNamespace || text.size() < 2) return text;

    const std::size_t firstAngle = text.find('<');
    // Searching backwards from the first '<' leaves qualifiers inside template arguments alone:
    // "a::Foo<b::C>" becomes "Foo<b::C>". Without a '<' the search starts at the last place two
    // colons fit; the size check above keeps size() - 2 from wrapping.
    const std::size_t from = firstAngle == std::string::npos ? text.size() - 2 : firstAngle;
    const std::size_t colons = text.rfind("::", from);
    if (colons != std::string::npos) text.erase(0, colons + 2);
    return text;
}

// std::map leaves its nodes in place on insertion, so views of the names stay valid while the
// cache grows. The flag is part of the key because one name can have two readable forms.
struct type_name_cache_t {
    std::mutex mutex;
    std::map<std::pair<std::string, bool>, std::string, std::less<>> names;  // guarded by mutex
};

}  // namespace

std::string_view parseTypeName(std::string_view name, bool stripNamespace) {
    // Results are kept for the life of the process so callers may hold on to the views;
    // the set of type names a program asks for is small and fixed.
    // Callers keep views into the cache, the child of a fork those it inherited.
    type_name_cache_t& cache = per_process<type_name_cache_t>();
    // The lock covers lookup and insertion together, so threads asking for the same name at once
    // share one entry.
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto key = std::make_pair(std::string(name), stripNamespace);
    auto it = cache.names.find(key);
    if (it == cache.names.end())
        it = cache.names.emplace(std::move(key), readable_type_name(name, stripNamespace)).first;
    return it->second;
}

}  // namespace app_utils

// Value text readers (declared at the end of string_utils.hpp).
namespace app_utils {

namespace details {

// The overloads in this namespace throw and do not return; the readers below rely on that and go
// on without a return statement.
void from_string(std::string_view text, std::string_view type_name) {
    APP_THROW(app_utils::Exception, "failed converting", text, "to", type_name);
}

void from_string(position_only_t) { APP_THROW(app_utils::Exception); }

void from_string(std::string_view what, std::size_t wanted, std::size_t found) {
    APP_THROW(app_utils::Exception, what, "takes", wanted, "elements, found", found);
}

}  // namespace details

// Takes "true", "false" or an integer that is 0 or 1. scan_integer skips leading blanks and a
// sign, so " +1" is true, but "1 " is refused for its trailing character.
bool from_string(bool& value, std::string_view text) {
    if (text == "true" || text == "false") {
        value = text == "true";
        return true;
    }
    std::size_t used = 0;
    bool overflow = false;
    const long long number = details::scan_integer(text, used, overflow);
    // The range test comes before the test for trailing characters, so "99999999999x" raises
    // std::out_of_range, not a conversion failure.
    if (overflow || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        throw std::out_of_range("stoi");
    }
    if (used != text.size()) details::from_string(text, "bool");
    if (number != 0 && number != 1) details::from_string(details::position_only_t{});
    value = number == 1;
    return true;
}

bool from_string(float& value, std::string_view text) {
    // std::stof needs a string object, hence the copy. It throws by itself when there is no number
    // or the number is out of range; used is what lets "1.5x" be refused.
    const std::string number(text);
    std::size_t used = 0;
    const float parsed = std::stof(number, &used);
    if (used != number.size()) details::from_string(text, "float");
    value = parsed;
    return true;
}

}  // namespace app_utils

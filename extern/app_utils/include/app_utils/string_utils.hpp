#pragma once
// Text helpers for parsing: tests, strips and splits on views, bracket matching and a
// bracket-aware split, plus readable type names.
//
// Nearly everything takes and returns std::string_view without copying: the caller keeps
// the input alive while it uses the results. Errors are app_utils::Exception.
// All functions are reentrant; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace app_utils {
namespace strutils {

/// The characters every strip in the system removes.
inline constexpr std::string_view kStripChars = " \n\t\r";
/// Open and close brackets; a close symbol sits at the position of its open symbol.
inline constexpr std::string_view kOpenSymbols = "<({[";
inline constexpr std::string_view kCloseSymbols = ">)}]";

bool isOpenSymbol(char c) noexcept;
bool isCloseSymbol(char c) noexcept;
/// The close symbol of an open symbol; raises for any other character.
char getCloseSymbol(char c);

bool contains(std::string_view text, std::string_view part) noexcept;
bool contains(std::string_view text, char c) noexcept;
bool startswith(std::string_view text, std::string_view prefix) noexcept;
bool startswith(std::string_view text, char c) noexcept;
bool endswith(std::string_view text, std::string_view suffix) noexcept;
bool endswith(std::string_view text, char c) noexcept;

void strip_in_place(std::string_view& text, std::string_view chars = kStripChars) noexcept;
std::string_view strip(std::string_view text, std::string_view chars = kStripChars) noexcept;

/// Fixed-room split: stores the pieces between separators, empty ones included, into `out`
/// and the views after it in the caller's array (room for `maxPieces` views), stops once
/// `maxPieces` are stored, and adds the rest after the last separator only when it is not
/// empty. Returns the number stored; an empty text stores nothing.
std::size_t split(std::string_view text, char sep, std::string_view& out, std::size_t maxPieces);

/// Split dropping empty pieces. An empty text gives one empty piece; `maxSplits` 0 gives the
/// whole text; a positive `maxSplits` stops after that many pieces and keeps the rest of the
/// text (separators included) as one more piece; negative means no limit. With `strip` each
/// stored piece loses " \n\t\r" at both ends (a piece of blanks becomes empty).
std::vector<std::string_view> split(char sep, std::string_view text, bool strip = false, int maxSplits = -1);
std::vector<std::string_view> splitNoEmpty(char sep, std::string_view text);

/// Splits at the first occurrence of a multi-character separator: two pieces, or the
/// whole text alone when the separator does not occur. An empty separator gives an empty
/// piece followed by the text.
std::vector<std::string_view> splitM(std::string_view sep, std::string_view text);

/// Splits at `sep` outside (), [], {} and <>. ')' ']' '}' without their open symbol are
/// plain text; a stray '>' raises; an unclosed '(' '[' or '{' at the end raises; an unclosed
/// '<' is accepted. Quotes mean nothing. With `maxSplits` >= 0 the piece after that many
/// pieces is the rest of the text, unchecked. An empty text gives one empty piece.
std::vector<std::string_view> splitParse(std::string_view text, char sep, bool strip, int maxSplits);
std::vector<std::string_view> splitParse(std::string_view text, char sep, bool strip);

/// Position of the bracket closing the open symbol at `pos` (only that bracket pair is
/// counted), or npos. Raises when `pos` is outside the text or not at an open symbol.
std::size_t findMatchingClose(std::string_view text, std::size_t pos);
/// True when the text starts with braces[0] and its matching braces[1] is the last
/// character. `braces` must hold exactly two characters.
bool enclosedInBraces(std::string_view text, std::string_view braces);
/// The text stripped and, when then enclosed in `braces`, without them (not stripped again).
std::string_view stripBraces(std::string_view text, std::string_view braces);
std::string_view stripVectorBraces(std::string_view text);

/// The part after the last line feed (the whole text when there is none).
std::string_view lastLine(std::string_view text) noexcept;
/// Replaces every occurrence of `from`, never rescanning inserted text.
void replaceAll(std::string& text, std::string_view from, std::string_view to);
std::string toLower(std::string text);
std::string toUpper(std::string text);
/// The parts between matches of an ECMAScript pattern.
std::vector<std::string> splitByRegex(const std::string& text, const char* pattern);

}  // namespace strutils

/// Readable text of a run-time type name (demangled, without "class "/"struct ", cut at a
/// trailing blank, leading length digits dropped); with `stripNamespace`, without the
/// qualification before the first '<'. The view stays valid for the life of the process.
std::string_view parseTypeName(std::string_view name, bool stripNamespace);

/// parseTypeName of T's run-time type name. Specialise for a type whose name is fixed.
template <class T>
std::string_view typeName(bool stripNamespace = false) {
    return parseTypeName(typeid(T).name(), stripNamespace);
}

}  // namespace app_utils

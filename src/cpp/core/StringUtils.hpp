// StringUtils.hpp: small text operations on std::string: splitting and trimming, case, the words
// read as true or false, subsequence and position tests, line operations, a test for a UTF-8
// sequence cut off at the end of a buffer, a few formatting and parsing helpers, and escaping for
// HTML, XML, JavaScript and JSON. All are free functions without state; none of them logs unless
// its comment says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared_core/Error.hpp"

namespace brenlo::core::string_utils {

// Pieces of `text` between occurrences of `delimiter`: adjacent delimiters give empty pieces and an
// empty text gives one empty piece. An empty delimiter gives one piece per character.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
std::vector<std::string> split(const std::string& text, char delimiter);

// The text without leading and trailing characters of `characters`.
std::string trim(const std::string& text, const std::string& characters);
// trim() with space, tab, line feed, carriage return, form feed and vertical tab.
std::string trimWhitespace(const std::string& text);

// Copies with every byte passed through the C runtime's tolower / toupper.
std::string toLower(const std::string& text);
std::string toUpper(const std::string& text);

// Exactly one of "TRUE", "True", "true", "YES", "Yes", "yes", "1".
bool isTrueText(const std::string& text);
// Exactly one of "FALSE", "False", "false", "NO", "No", "no", "0".
bool isFalseText(const std::string& text);
// `defaultValue` for an empty text; otherwise true unless isFalseText() holds.
bool textToBool(const std::string& text, bool defaultValue);

// Whether the first `count` characters of `other` occur in `text` in the same order, not
// necessarily adjacent. With `ignoreCase` both are lower-cased first. A count of 0 matches.
bool containsSubsequence(const std::string& text, const std::string& other);
bool containsSubsequence(const std::string& text, const std::string& other, std::size_t count);
bool containsSubsequence(const std::string& text, const std::string& other, std::size_t count,
                         bool ignoreCase);
bool containsSubsequence(const std::string& text, const std::string& other, bool ignoreCase);

// Whether `other` stands in `text` at `position` (an empty `other` always does).
bool hasTextAt(const std::string& text, const std::string& other, std::size_t position);

// The positions in `text` where the characters of `other` were found in order; characters not
// found are left out.
std::vector<int> subsequenceIndices(const std::string& text, const std::string& other);
// Whether every character of `other` was found in order; `positions` is emptied first and gets
// the positions found up to the first failure.
bool subsequenceIndices(const std::string& text, const std::string& other,
                        std::vector<int>* positions);

// Counts the line breaks of [begin, end): CR LF and a lone LF are one each, a lone CR none. Stores
// the count through `count` and answers the position of the first character of the last line
// break (its CR for CR LF), or `end` when there is none.
template <typename Iterator>
Iterator countLineBreaks(Iterator begin, Iterator end, std::size_t* count) {
  std::size_t breaks = 0;
  Iterator last = end;
  for (Iterator it = begin; it != end; ++it) {
    if (*it == '\r') {
      Iterator next = it;
      ++next;
      if (next != end && *next == '\n') {
        ++breaks;
        last = it;
        it = next;
      }
    } else if (*it == '\n') {
      ++breaks;
      last = it;
    }
  }
  if (count != nullptr) *count = breaks;
  return last;
}

std::size_t countLineBreaks(const std::string& text);
std::size_t countLineBreaks(const std::wstring& text);
std::size_t countLineBreaks(const char* begin, const char* end);
std::size_t countLineBreaks(const wchar_t* begin, const wchar_t* end);

// Shortens `text` in place to its last `limit` lines (the line feed before them stays as its first
// character) when it is longer than twice the limit and has more line feeds than `limit`.
// Answers whether it was shortened.
bool keepLastLines(int limit, std::string* text);

// The text without a blank first and last line and without the indentation (spaces and tabs) that
// all lines with content share; lines of only spaces and tabs become empty.
std::string stripCommonIndent(const std::string& text);

// Reads the header block of `text`: after skipping blank lines, the lines in which the regular
// expression `pattern` is found, up to the first one without it. Each is appended to `result`
// without as many leading characters as the match is long, followed by a line feed. Answers
// whether the first non-blank line matched. An invalid pattern throws the regex engine's exception.
bool extractPrefixedHeader(const std::string& text, const std::string& pattern,
                           std::string* result);

// The spaces and tabs the text begins with.
std::string leadingIndent(const std::string& text);

// The longest prefix shared by all lines that are not blank; a line shorter than the others reads
// as continued by spaces.
std::string commonLinePrefix(const std::string& text);

// Line and column, both from 0, of `offset` in `text`.
std::pair<std::size_t, std::size_t> lineColumnAt(const std::string& text, std::size_t offset);

// The number of bytes (0 to 3) of a multi-byte UTF-8 sequence cut off at the end of `text`.
std::size_t incompleteUtf8Suffix(const std::string& text);

// printf-style formatting; empty text when the format cannot be applied.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fixed-point text with `precision` decimals, in the global locale.
std::string formatDouble(double value, int precision);

// `length` bytes, each rand() modulo 255.
std::string randomByteString(std::size_t length);

// In place: removes a leading apostrophe or double quote, then a trailing one.
void stripQuotes(std::string* text);
// Without the first and last character when both are the same apostrophe, double quote or
// backquote (and the text has at least two characters).
std::string stripMatchingQuotes(const std::string& text);
// Without a leading and without a trailing backquote, each removed on its own; a text of at most
// one character is copied whole.
std::string stripBackquotes(const std::string& text);

// Whether `text` is a version of up to four dot-separated unsigned 16-bit numbers. The value
// (first part in the top 16 bits, missing parts 0; parts after the fourth are not read) is stored
// through `version` when it is not null; a failure leaves it untouched.
bool parseDottedVersion(const std::string& text, std::uint64_t* version);

// Escaping and unescaping (core/StringEscaping.cpp). The escapers are pure functions that never
// fail; each input character is looked at once, so nothing is escaped twice within one call.

// HTML text: < > & ' " / become "&lt;" "&gt;" "&amp;" "&#x27;" "&quot;" "&#x2F;"; with
// `escapeLineBreaks` a carriage return and a line feed also become "&#13;" and "&#10;".
std::string htmlEscape(const std::string& text, bool escapeLineBreaks = false);
// The body of a JavaScript string literal for either kind of quotes: backslash, apostrophe, double
// quote, carriage return and line feed get a backslash escape, "<" becomes "\074". Other control
// characters pass through.
std::string jsLiteralEscape(const std::string& text);
// The text with < > & written as "\u003c" "\u003e" "\u0026".
std::string jsonHtmlEscape(const std::string& text);
// The body of a double-quoted JSON string: backslash, double quote, carriage return and line feed
// as "\\" "\"" "\r" "\n", tab, backspace and form feed as "\t" "\b" "\f", every other
// control character (and DEL) as "\u00XX". The result is always a valid JSON string body.
std::string jsonLiteralEscape(const std::string& text);
// The body of a single-quoted literal: apostrophe and backslash get a backslash.
std::string singleQuoteEscape(const std::string& text);
// XML character data: "&" becomes "&amp;", then "<" becomes "&lt;".
std::string xmlTextEscape(const std::string& text);
// The entities "&lt;" "&gt;" "&quot;" "&#x27;" "&#x2F;" "&amp;" back to their characters, in one
// pass; other entities and numeric references stay as they are.
std::string htmlUnescape(const std::string& text);
// The text without its markup tags ("<" up to the next ">"), then htmlUnescape()d. A "<" without a
// later ">" stays.
std::string htmlToPlainText(const std::string& text);
// The text without the control characters 0x00-0x08 and 0x0E-0x1F (tab, line breaks, vertical tab,
// form feed and DEL stay). Exceptions of the regular-expression engine reach the caller.
std::string removeControlCharacters(const std::string& text);
// The string value of the JSON string literal `text` (quotes included). When `text` is not one,
// logs the ERROR record "Failed to unescape JS literal" and returns `text` unchanged.
std::string jsonLiteralUnescape(const std::string& text);
// The same with an error result: the parser's error ("json-parse"), or the generic invalid-argument
// error (22) when the value is no string. `result` is written only on Success.
Error jsonLiteralUnescape(const std::string& text, std::string* result);

// Code pages and standard input (core/Win32StringUtils.cpp). Unlike the operations above these log:
// a failed conversion is one ERROR record holding the system error, and the input comes back
// unchanged.

// Text in `codePage` (CP_ACP 0 by default: the system's ANSI code page) as UTF-8. All bytes are
// converted, zero bytes included; a text of a stateful page's escape and shift sequences alone
// holds no character and gives "".
std::string systemToUtf8(const std::string& text, int codePage);
std::string systemToUtf8(const std::string& text);

// UTF-8 text in `codePage` (0: the ANSI code page; -1, the default: the C runtime's current
// locale; 65001: unchanged). Conversion stops at the first zero byte. A character the code page
// cannot hold becomes "?", or with `escapeInvalidChars` "\u" + its hexadecimal code point (up to
// U+FFFF) or "\U" + eight hexadecimal digits.
std::string utf8ToSystem(const std::string& text, int codePage, bool escapeInvalidChars);
std::string utf8ToSystem(const std::string& text, bool escapeInvalidChars);

// How much consumeStdin reads: one line (the line feed is dropped) or everything.
enum StdinLines { StdinAllLines = 0, StdinSingleLine = 1 };

// Reads standard input up to `maxChars` characters. A read error or the reached limit is logged
// as a WARNING record; what was read so far is returned.
std::string consumeStdin(StdinLines lines, unsigned int maxChars);

}  // namespace brenlo::core::string_utils

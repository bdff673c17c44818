/*
 * Implements byte-wise operations on strings, in which positions, columns and lengths count bytes
 * rather than UTF-8 characters. Most overloads are thin: they adapt their arguments and pass them
 * to one function that does the work, as the subsequence tests do with the counted form and the
 * line-break counters with the template in the header. split() is also the first step of the
 * indentation, common-prefix and version functions. Nothing is kept between calls, but some
 * results depend on process-wide state, namely the locale and the sequence of rand(). Output
 * pointers are used without a null test, except the one of parseDottedVersion().
 */
#include "core/StringUtils.hpp"

#include <algorithm>
#include <boost/regex.hpp>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "core/SafeConvert.hpp"
#include "shared_core/BoostAlias.hpp"

namespace brenlo::core::string_utils {

namespace {

// An empty text counts as blank, since all_of() holds for an empty range. A lone carriage return
// is blank too, so empty lines of CR LF text qualify.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Uses the C++ global locale as it is at the time of the call, unlike toLower(), which goes by the
// C runtime's. The length does not change, so a character count taken before lowering stays valid.
std::string lowerInLocale(const std::string& text) {
  const std::locale locale;
  std::string result(text);
  for (char& c : result) c = std::tolower(c, locale);
  return result;
}

}  // namespace

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  // An empty delimiter would be found at every position without moving forward, and the loop below
  // would never end.
  if (delimiter.empty()) {
    pieces.reserve(text.size());
    for (char c : text) pieces.emplace_back(1, c);
    return pieces;
  }
  std::size_t position = 0;
  for (std::size_t match = text.find(delimiter, position); match != std::string::npos;
       match = text.find(delimiter, position)) {
    pieces.push_back(text.substr(position, match - position));
    // The search resumes behind the whole delimiter, so matches do not overlap: "aaa" split at
    // "aa" gives an empty piece and "a".
    position = match + delimiter.size();
  }
  // The rest is added even when it is empty, so there is one piece more than there are matches:
  // ",a,," at "," gives "", "a", "", "".
  pieces.push_back(text.substr(position));
  return pieces;
}

std::vector<std::string> split(const std::string& text, char delimiter) {
  return split(text, std::string(1, delimiter));
}

std::string trim(const std::string& text, const std::string& characters) {
  const std::size_t first = text.find_first_not_of(characters);
  // Covers an empty text and one made up only of trimmed characters. Past this point a character
  // to keep exists, so the second search succeeds as well.
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

std::string trimWhitespace(const std::string& text) { return trim(text, " \t\n\r\f\v"); }

std::string toLower(const std::string& text) {
  std::string result(text);
  // The cast is required because tolower() is defined only for unsigned char values and EOF.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::string toUpper(const std::string& text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

bool isTrueText(const std::string& text) {
  return text == "TRUE" || text == "True" || text == "true" || text == "YES" || text == "Yes" ||
         text == "yes" || text == "1";
}

bool isFalseText(const std::string& text) {
  return text == "FALSE" || text == "False" || text == "false" || text == "NO" || text == "No" ||
         text == "no" || text == "0";
}

bool textToBool(const std::string& text, bool defaultValue) {
  if (text.empty()) return defaultValue;
  // Any text that is not a listed false word counts as true, so "maybe" and even " false" with its
  // leading space do.
  return !isFalseText(text);
}

bool containsSubsequence(const std::string& text, const std::string& other) {
  return containsSubsequence(text, other, other.size());
}

// Takes the earliest match for each wanted character, which is enough: an earlier match never
// leaves less text for the rest. In "analysis" the characters of "als" are found at 0, 3 and 5.
bool containsSubsequence(const std::string& text, const std::string& other, std::size_t count) {
  if (count == 0) return true;
  // A count beyond the end of `other` means all of it.
  const std::size_t length = std::min(count, other.size());
  if (length > text.size() || text.empty()) return false;
  std::size_t cursor = 0;
  for (char c : text) {
    if (cursor < length && c == other[cursor]) {
      ++cursor;
      if (cursor == length) return true;
    }
  }
  return false;
}

bool containsSubsequence(const std::string& text, const std::string& other, std::size_t count,
                         bool ignoreCase) {
  if (!ignoreCase) return containsSubsequence(text, other, count);
  return containsSubsequence(lowerInLocale(text), lowerInLocale(other), count);
}

// Only a real bool picks this overload cleanly. An int literal as third argument converts equally
// well to bool and to the size type, which makes the call ambiguous.
bool containsSubsequence(const std::string& text, const std::string& other, bool ignoreCase) {
  return containsSubsequence(text, other, other.size(), ignoreCase);
}

bool hasTextAt(const std::string& text, const std::string& other, std::size_t position) {
  if (other.empty()) return true;
  // The position is checked first so that the subtraction cannot wrap; adding position and length
  // instead could overflow for a huge position.
  if (position > text.size() || other.size() > text.size() - position) return false;
  return text.compare(position, other.size(), other) == 0;
}

// A character that is not found leaves the search position alone, so later ones still get their
// chance. For "bxa" in "abcabc" the answer is 1 and 3, which means that entries do not line up
// with the characters of `other`.
std::vector<int> subsequenceIndices(const std::string& text, const std::string& other) {
  std::vector<int> positions;
  positions.reserve(other.size());
  std::size_t from = 0;
  for (char c : other) {
    const std::size_t found = text.find(c, from);
    if (found == std::string::npos) continue;
    positions.push_back(static_cast<int>(found));
    from = found + 1;
  }
  return positions;
}

// Gives up at the first character not found: for "bxa" in "abcabc" the positions hold just 1 and
// the answer is false.
bool subsequenceIndices(const std::string& text, const std::string& other,
                        std::vector<int>* positions) {
  positions->clear();
  positions->reserve(other.size());
  std::size_t from = 0;
  for (char c : other) {
    const std::size_t found = text.find(c, from);
    if (found == std::string::npos) return false;
    positions->push_back(static_cast<int>(found));
    from = found + 1;
  }
  return true;
}

std::size_t countLineBreaks(const std::string& text) {
  std::size_t count = 0;
  // The three-argument call selects the header's template; the position it returns is not needed
  // here.
  countLineBreaks(text.begin(), text.end(), &count);
  return count;
}

std::size_t countLineBreaks(const std::wstring& text) {
  std::size_t count = 0;
  countLineBreaks(text.begin(), text.end(), &count);
  return count;
}

std::size_t countLineBreaks(const char* begin, const char* end) {
  std::size_t count = 0;
  countLineBreaks(begin, end, &count);
  return count;
}

std::size_t countLineBreaks(const wchar_t* begin, const wchar_t* end) {
  std::size_t count = 0;
  countLineBreaks(begin, end, &count);
  return count;
}

bool keepLastLines(int limit, std::string* text) {
  // A cheap test on the size in bytes that spares short texts the scan. The product is computed as
  // long long so that a large limit cannot overflow int.
  if (static_cast<long long>(text->size()) <= 2LL * limit) return false;
  int lineFeeds = 0;
  for (std::size_t i = text->size(); i > 0; --i) {
    if ((*text)[i - 1] != '\n') continue;
    // Counts from the end, where a final line feed counts as well. With limit 2, "a\nb\nc\nd\n"
    // reaches its third line feed at index 3, and "\nc\nd\n" remains.
    if (++lineFeeds > limit) {
      text->erase(0, i - 1);
      return true;
    }
  }
  return false;
}

std::string stripCommonIndent(const std::string& text) {
  std::vector<std::string> lines = split(text, '\n');
  if (!lines.empty() && trimWhitespace(lines.front()).empty()) lines.erase(lines.begin());
  // The list can be empty by now: an empty text gives a single blank line, which the step above
  // removed.
  if (!lines.empty() && trimWhitespace(lines.back()).empty()) lines.pop_back();

  // Here npos stands for no line with content seen yet; being the largest value, it gives way to
  // the first real indent. Tabs and spaces count as one character each.
  std::size_t indent = std::string::npos;
  for (const std::string& line : lines) {
    const std::size_t content = line.find_first_not_of(" \t");
    if (content != std::string::npos) indent = std::min(indent, content);
  }
  if (indent == std::string::npos) indent = 0;

  std::string result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) result += '\n';
    const std::string& line = lines[i];
    // Skipping comes after the line feed was added, so the line itself survives as an empty one.
    // It also protects substr(), which throws when a line is shorter than the indent.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    result += line.substr(indent);
  }
  return result;
}

// Appends to `result` without clearing it. With the pattern "^# ?", the line "# Title" has a match
// of length 2 and adds "Title" and a line feed.
bool extractPrefixedHeader(const std::string& text, const std::string& pattern,
                           std::string* result) {
  const brenlo_boost::regex lineBreak("(?:\\r?\\n|$)");
  std::vector<std::string> lines;
  for (brenlo_boost::sregex_token_iterator it(text.begin(), text.end(), lineBreak, -1), end;
       it != end; ++it) {
    lines.push_back(*it);
  }
  const brenlo_boost::regex blank("^\\s*$");
  auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& candidate) {
    return !brenlo_boost::regex_match(candidate, blank);
  });
  if (line == lines.end()) return false;

  // Compiled only once a line with content exists, so a text of blank lines answers false even for
  // an invalid pattern.
  const brenlo_boost::regex prefix(pattern);
  brenlo_boost::smatch match;
  // Tested before the loop so that a mismatch on the first line answers false with `result`
  // untouched.
  if (!brenlo_boost::regex_search(*line, match, prefix)) return false;
  for (; line != lines.end(); ++line) {
    if (!brenlo_boost::regex_search(*line, match, prefix)) break;
    // The search may match anywhere in the line, yet the cut is made at its start. The removed
    // characters are the matched ones only if the pattern is anchored to the line start.
    const auto length = static_cast<std::size_t>(match.length(0));
    result->append(line->substr(std::min(length, line->size())));
    result->push_back('\n');
  }
  return true;
}

std::string leadingIndent(const std::string& text) {
  const std::size_t content = text.find_first_not_of(" \t");
  if (content == std::string::npos) return std::string();
  return text.substr(0, content);
}

// Compares the lines column by column and stops at the first difference. Because short lines are
// padded with spaces, the prefix can be longer than a line: "ab" and "ab  c" share "ab" and two
// spaces.
std::string commonLinePrefix(const std::string& text) {
  std::vector<std::string> pieces = split(text, '\n');
  pieces.erase(std::remove_if(pieces.begin(), pieces.end(), isBlank), pieces.end());
  if (pieces.empty()) return std::string();
  if (pieces.size() == 1) return pieces.front();

  std::string prefix;
  for (std::size_t position = 0;; ++position) {
    bool anyCharacter = false;
    char common = '\0';
    bool first = true;
    for (const std::string& piece : pieces) {
      char c = ' ';
      if (position < piece.size()) {
        c = piece[position];
        anyCharacter = true;
      }
      if (first) {
        common = c;
        first = false;
      } else if (c != common) {
        return prefix;
      }
    }
    // Once every line has ended, all columns would compare as equal spaces, so this is what ends
    // the loop for identical lines.
    if (!anyCharacter) return prefix;
    prefix.push_back(common);
  }
}

std::pair<std::size_t, std::size_t> lineColumnAt(const std::string& text, std::size_t offset) {
  std::size_t line = 0;
  std::size_t column = 0;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    const bool lineBreak = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] != '\n');
    if (lineBreak) {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Steps back over the trailing continuation bytes to the lead byte and compares the length it
// announces with the bytes present. For a text ending in E2 82 the lead announces three bytes and
// two are there, so the answer is 2; with AC added it is 0.
std::size_t incompleteUtf8Suffix(const std::string& text) {
  std::size_t lead = text.size();
  int continuations = 0;
  // Three continuation bytes are the most that a sequence can have, so the walk back needs no more
  // steps.
  while (lead > 0 && continuations < 3 &&
         (static_cast<unsigned char>(text[lead - 1]) & 0xC0U) == 0x80U) {
    --lead;
    ++continuations;
  }
  if (lead == 0) return 0;
  --lead;
  const auto byte = static_cast<unsigned char>(text[lead]);
  const std::size_t length = text.size() - lead;
  if ((byte & 0xE0U) == 0xC0U) return length < 2 ? length : 0;
  if ((byte & 0xF0U) == 0xE0U) return length < 3 ? length : 0;
  if ((byte & 0xF8U) == 0xF0U) return length < 4 ? length : 0;
  return 0;
}

std::string formatText(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  // The measuring call uses up the argument list, so the copy for the second call must be taken
  // before it.
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string result;
  if (length > 0) {
    // The measured length leaves out the terminating zero that vsnprintf() also writes. For "%d"
    // with 42 the length is 2 and the buffer has 3 bytes.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    const int written = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
    if (written == length) result.assign(buffer.data(), static_cast<std::size_t>(length));
  }
  va_end(copy);
  return result;
}

std::string formatDouble(double value, int precision) {
  std::ostringstream stream;
  stream.precision(precision);
  // With std::fixed the precision counts digits after the decimal point; without it, it would
  // count significant digits.
  stream << std::fixed << value;
  return stream.str();
}

// Byte values run from 0 to 254. Zero bytes can occur, so the result must be used with its size,
// not as a C string. One rand() call is made per byte, so a change in that number shifts the
// sequence for later callers.
std::string randomByteString(std::size_t length) {
  std::string result(length, '\0');
  // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp): not for secrets; callers want rand()'s sequence
  for (char& c : result) c = static_cast<char>(std::rand() % 255);
  return result;
}

void stripQuotes(std::string* text) {
  if (!text->empty() && (text->front() == '\'' || text->front() == '"')) text->erase(0, 1);
  // Tested for emptiness again because a text of a single quote is empty after the first step. The
  // two ends are treated separately, so they need not hold the same kind of quote.
  if (!text->empty() && (text->back() == '\'' || text->back() == '"')) text->pop_back();
}

std::string stripMatchingQuotes(const std::string& text) {
  // A lone quote would otherwise count as both its own start and end and be removed.
  if (text.size() < 2) return text;
  const char first = text.front();
  if ((first == '\'' || first == '"' || first == '`') && text.back() == first) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

std::string stripBackquotes(const std::string& text) {
  // For a lone backquote both steps below would apply to the same character, leaving the end
  // before the beginning.
  if (text.size() <= 1) return text;
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (text.front() == '`') ++begin;
  if (text.back() == '`') --end;
  return text.substr(begin, end - begin);
}

// Places the parts at bits 48, 32, 16 and 0, so "1.2" gives 0x0001000200000000 and comparing two
// values as numbers orders the versions: 1.10 comes after 1.9.
bool parseDottedVersion(const std::string& text, std::uint64_t* version) {
  const std::vector<std::string> parts = split(text, '.');
  if (parts.empty()) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint16_t part = 0;
    if (i < parts.size() && !safe_convert::stringToNumber(parts[i], &part)) {
      return false;
    }
    value |= static_cast<std::uint64_t>(part) << (48 - 16 * i);
  }
  // Stored only after all parts were read, so a bad later part cannot leave half a version behind.
  if (version != nullptr) *version = value;
  return true;
}

}  // namespace brenlo::core::string_utils

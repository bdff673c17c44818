// Escaping and unescaping of text for HTML, XML, JavaScript and JSON.
//
// The character escapers share one engine: a table of the special characters and their
// replacement texts. The input is scanned once; the text between special characters is copied
// whole and each special character is replaced by its text, which is never scanned again, so
// nothing is escaped twice within one call.
#include <array>
#include <boost/regex.hpp>
#include <cstddef>
#include <string>
#include <utility>

#include "core/StringUtils.hpp"
#include "shared_core/BoostAlias.hpp"
#include "shared_core/Logger.hpp"
#include "shared_core/json/Json.hpp"

namespace brenlo::core::string_utils {

namespace {

// Replacement texts by byte value; an empty text means the byte is copied as it is.
using Replacements = std::array<std::string, 256>;

// The result is assembled from runs of ordinary bytes and replacement texts. Bytes of 0x80 and
// above have no entry in any table built here, so UTF-8 sequences come through unchanged.
std::string escapeWith(const std::string& text, const Replacements& replacements) {
  std::string result;
  // A starting size with a fifth to spare, not a limit: the string still grows when many
  // characters are replaced.
  result.reserve(static_cast<std::size_t>(static_cast<double>(text.size()) * 1.2));
  // Everything before this position is already represented in the result, as itself or as its
  // replacement. Both the copy in the loop and the one after it depend on that.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte such as 0xC3 would be a negative index without this cast.
    const std::string& replacement = replacements[static_cast<unsigned char>(text[i])];
    if (replacement.empty()) continue;
    result.append(text, copied, i - copied);
    result += replacement;
    copied = i + 1;
  }
  // After a special character at the very end, the position equals the text size, which append()
  // accepts and which adds nothing.
  result.append(text, copied, std::string::npos);
  return result;
}

// Characters not listed keep an empty text and are therefore copied. If a character is listed
// twice, the later entry wins.
Replacements makeReplacements(std::initializer_list<std::pair<char, const char*>> entries) {
  Replacements replacements;
  for (const auto& [character, replacement] : entries) {
    replacements[static_cast<unsigned char>(character)] = replacement;
  }
  return replacements;
}

const Replacements& jsonLiteralReplacements() {
  static const Replacements replacements = [] {
    Replacements table;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned c = 0; c < 0x20; ++c) {
      table[c] = std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
    }
    table[0x7F] = "\\u007f";
    table['\b'] = "\\b";
    table['\t'] = "\\t";
    table['\n'] = "\\n";
    table['\f'] = "\\f";
    table['\r'] = "\\r";
    table['\\'] = "\\\\";
    table['"'] = "\\\"";
    return table;
  }();
  return replacements;
}

}  // namespace

std::string htmlEscape(const std::string& text, bool escapeLineBreaks) {
  static const Replacements plain = makeReplacements({{'<', "&lt;"},
                                                      {'>', "&gt;"},
                                                      {'&', "&amp;"},
                                                      {'\'', "&#x27;"},
                                                      {'"', "&quot;"},
                                                      {'/', "&#x2F;"}});
  // Starts as a copy of the plain table, which is already initialized here because its declaration
  // comes first.
  static const Replacements withLineBreaks = [] {
    Replacements table = plain;
    table['\r'] = "&#13;";
    table['\n'] = "&#10;";
    return table;
  }();
  return escapeWith(text, escapeLineBreaks ? withLineBreaks : plain);
}

// Writing "<" as an octal escape keeps sequences such as "</script>" out of the output, so the
// literal cannot end a surrounding script element. The escape has its full three digits, so a
// digit that follows is not taken into it.
std::string jsLiteralEscape(const std::string& text) {
  static const Replacements replacements = makeReplacements(
      {{'\\', "\\\\"}, {'\'', "\\'"}, {'"', "\\\""}, {'\r', "\\r"}, {'\n', "\\n"}, {'<', "\\074"}});
  return escapeWith(text, replacements);
}

std::string jsonHtmlEscape(const std::string& text) {
  static const Replacements replacements =
      makeReplacements({{'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"}});
  return escapeWith(text, replacements);
}

std::string jsonLiteralEscape(const std::string& text) {
  return escapeWith(text, jsonLiteralReplacements());
}

std::string singleQuoteEscape(const std::string& text) {
  static const Replacements replacements = makeReplacements({{'\'', "\\'"}, {'\\', "\\\\"}});
  return escapeWith(text, replacements);
}

std::string xmlTextEscape(const std::string& text) {
  static const Replacements ampersand = makeReplacements({{'&', "&amp;"}});
  static const Replacements lessThan = makeReplacements({{'<', "&lt;"}});
  // The ampersand pass must run first. In the reverse order "<" would become "&lt;" and then
  // "&amp;lt;".
  return escapeWith(escapeWith(text, ampersand), lessThan);
}

std::string htmlUnescape(const std::string& text) {
  if (text.find('&') == std::string::npos) return text;
  static const std::pair<std::string, char> kEntities[] = {
      {"&lt;", '<'},    {"&gt;", '>'},   {"&quot;", '"'},
      {"&#x27;", '\''}, {"&#x2F;", '/'}, {"&amp;", '&'},
  };
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      result += text[i++];
      continue;
    }
    bool matched = false;
    for (const auto& [entity, character] : kEntities) {
      // Near the end of the text compare() sees only the bytes left, so a cut-off entity such as
      // "&am" simply does not match. The comparison is case-sensitive: "&#x2f;" stays as it is.
      if (text.compare(i, entity.size(), entity) == 0) {
        result += character;
        i += entity.size();
        matched = true;
        break;
      }
    }
    // Only the ampersand is copied and the scan resumes right after it, so "&&lt;" gives "&<".
    if (!matched) result += text[i++];
  }
  return result;
}

// Tags are removed before entities are decoded. The other order would turn "&lt;b&gt;" into a tag
// and then drop it, although it stands for visible text.
std::string htmlToPlainText(const std::string& text) {
  std::string buffer;
  buffer.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<' && i + 1 < text.size()) {
      const std::size_t close = text.find('>', i + 1);
      if (close != std::string::npos) {
        i = close + 1;
        continue;
      }
    }
    buffer += text[i++];
  }
  return htmlUnescape(buffer);
}

std::string removeControlCharacters(const std::string& text) {
  // The escapes are octal: \0010 is 8, \0016 is 14 and \0037 is 31, which leaves 9 to 13 outside
  // both ranges.
  const brenlo_boost::regex pattern("[\\0000-\\0010\\0016-\\0037]+");
  return brenlo_boost::regex_replace(text, pattern, "",
                                     brenlo_boost::regex_constants::format_literal);
}

std::string jsonLiteralUnescape(const std::string& text) {
  json::Value value;
  // An Error tests true on failure, so isString() is asked only after a successful parse. The
  // input 42 parses but is no string, and so takes the failure path too.
  if (value.parse(text) || !value.isString()) {
    log::logErrorMessage("Failed to unescape JS literal", ERROR_LOCATION);
    return text;
  }
  return value.getString();
}

// Nothing is logged here; the caller gets the reason instead. The pointer is written without a
// null test, so it must be valid whenever the parse can succeed.
Error jsonLiteralUnescape(const std::string& text, std::string* result) {
  json::Value value;
  Error error = value.parse(text);
  if (error) return error;
  if (!value.isString()) {
    return Error(
        brenlo_boost::system::error_condition(22, brenlo_boost::system::generic_category()),
        ERROR_LOCATION);
  }
  *result = value.getString();
  return Success();
}

}  // namespace brenlo::core::string_utils

// Flat string data between JSON objects and arrays and standard containers.
#include <regex>
#include <string>

#include "shared_core/Logger.hpp"
#include "shared_core/json/Json.hpp"

namespace brenlo::core::json {

namespace {

// Every "=" written as a backslash and "=".
std::string escapeEquals(const std::string& text) {
  // Text without "=" is returned as it is, so a backslash alone is never escaped.
  if (text.find('=') == std::string::npos) return text;
  std::string result;
  result.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '=') result += '\\';
    result += c;
  }
  return result;
}

// Every backslash followed by "=" becomes "=".
std::string unescapeEquals(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the backslash is dropped; the next turn appends the "=". The length check keeps a
    // backslash at the very end as plain text.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '=') continue;
    result += text[i];
  }
  return result;
}

}  // namespace

// Pairs are assigned in order through operator[], so for a repeated name the last value wins.
Object::Object(const StringPairList& pairs) : Object() {
  for (const auto& [name, value] : pairs) (*this)[name] = value;
}

StringPairList Object::toStringPairList() const {
  StringPairList pairs;
  for (const Member& member : *this) {
    const Value value = member.getValue();
    if (!value.isString()) {
      log::logDebugMessage("Skipping member " + member.getName() +
                           " when converting object to a list of string pairs because its value "
                           "does not have a string type.");
      continue;
    }
    pairs.emplace_back(member.getName(), value.getString());
  }
  return pairs;
}

// Entries already in the map stay unless a member has the same name, which replaces the whole
// list. On false, the members before the failing one have already been stored.
bool Object::toStringListMap(std::map<std::string, std::vector<std::string>>* result) const {
  for (const Member& member : *this) {
    const Value value = member.getValue();
    // A member that is not an array cannot give a list; it fails like an array holding a
    // non-string element.
    if (!value.isArray()) return false;
    // Filled apart from the map, so an array that fails halfway leaves no partial list under its
    // name.
    std::vector<std::string> strings;
    if (!Array(value).toStringVector(&strings)) return false;
    (*result)[member.getName()] = std::move(strings);
  }
  return true;
}

Array::Array(const StringPairList& pairs) : Array() {
  for (const auto& [name, value] : pairs) {
    const std::string escapedValue = escapeEquals(value);
    // An empty value gives the name alone, without "=", which toStringPairList reads back as an
    // empty value. Both sides are escaped, so the joining "=" is normally the only one without a
    // backslash before it.
    push_back(escapedValue.empty() ? escapeEquals(name) : escapeEquals(name) + "=" + escapedValue);
  }
}

StringPairList Array::toStringPairList() const {
  // The pattern needs a character other than a backslash before "=", so an "=" at the start of the
  // text cannot match on its own. Being static, it is compiled once.
  static const std::regex kSeparator("[^\\\\]=", std::regex::ECMAScript);
  StringPairList pairs;
  for (const Value& element : *this) {
    if (!element.isString()) {
      log::logDebugMessage("Skipping value " + element.write() +
                           " when converting array to a list of string pairs because its value "
                           "does not have a string type.");
      continue;
    }
    // The match holds iterators into this string, so it has to be a named object that outlives the
    // match.
    const std::string text = element.getString();
    std::smatch match;
    if (std::regex_search(text, match, kSeparator)) {
      // The match starts one character before the "=". In a\=b=c\=d it is "b=" at position 3, so
      // the separator is at 4, the name a\=b becomes a=b and the value c\=d becomes c=d.
      const auto separator = static_cast<std::size_t>(match.position(0)) + 1;
      pairs.emplace_back(unescapeEquals(text.substr(0, separator)),
                         unescapeEquals(text.substr(separator + 1)));
    } else {
      pairs.emplace_back(unescapeEquals(text), std::string());
    }
  }
  return pairs;
}

// Adds to what the set holds, with duplicates collapsing. On false, the strings before the first
// non-string remain inserted.
bool Array::toStringSet(std::set<std::string>* result) const {
  for (const Value& element : *this) {
    if (!element.isString()) return false;
    result->insert(element.getString());
  }
  return true;
}

// Appends without clearing, and on false leaves the elements already appended; toStringListMap
// therefore passes a fresh vector for each member.
bool Array::toStringVector(std::vector<std::string>* result) const {
  for (const Value& element : *this) {
    if (!element.isString()) return false;
    result->push_back(element.getString());
  }
  return true;
}

bool Array::toIntVector(std::vector<int>* result) const {
  for (const Value& element : *this) {
    // An integer beyond int's range would read as 0; it ends the conversion like a non-integer.
    if (!element.isType<int>() || !element.isInt()) return false;
    // Reached only for integers that fit int. Those appended before a failing element stay in the
    // result.
    result->push_back(element.getInt());
  }
  return true;
}

}  // namespace brenlo::core::json

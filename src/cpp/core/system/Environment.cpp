/*
 * Edits lists of name and value pairs that stand for an environment, and builds PATH lists and
 * expanded text from them. Lookup, setting and removal share one case-blind name comparison, and
 * the PATH and forwarding helpers are built on top of them, so they find an entry however it is
 * spelled. Expansion is separate: it turns each name into a regular expression and matches it with
 * case. Nothing here takes a lock, so a caller sharing a vector between threads must guard it.
 */
#include "core/system/Environment.hpp"

#include <algorithm>
#include <boost/regex.hpp>
#include <cctype>
#include <locale>

#include "core/StringUtils.hpp"
#include "shared_core/BoostAlias.hpp"
#include "shared_core/Logger.hpp"

namespace brenlo::core::system {

namespace {

// Same length, and every byte equal after both are upper-cased by the global locale.
bool namesMatch(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ctype.toupper(a[i]) != ctype.toupper(b[i])) return false;
  }
  return true;
}

// The name as literal text of a Perl regular expression: every ASCII punctuation character is
// escaped, so names such as "ProgramFiles(x86)" match themselves.
std::string regexLiteral(const std::string& name) {
  std::string result;
  result.reserve(name.size() * 2);
  for (char c : name) {
    // std::ispunct is undefined for negative values, which a plain char may give for bytes from
    // 0x80 up.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && std::ispunct(byte) != 0) result += '\\';
    result += c;
  }
  return result;
}

}  // namespace

std::string getEnvVar(const Options& environment, const std::string& name) {
  for (const auto& [entryName, value] : environment) {
    if (namesMatch(entryName, name)) return value;
  }
  // An absent name and an entry with an empty value give the same answer.
  return std::string();
}

void setEnvVar(Options* environment, const std::string& name, const std::string& value) {
  for (auto& entry : *environment) {
    if (namesMatch(entry.first, name)) {
      // The name is rewritten too, so "Path" becomes "PATH" when the caller writes "PATH". Later
      // duplicates stay as they are, but lookups stop at this entry.
      entry.first = name;
      entry.second = value;
      return;
    }
  }
  environment->emplace_back(name, value);
}

void unsetEnvVar(Options* environment, const std::string& name) {
  environment->erase(
      std::remove_if(environment->begin(), environment->end(),
                     [&](const auto& entry) { return namesMatch(entry.first, name); }),
      environment->end());
}

void modifiedEnvironment(const Options& overrides, Options* environment) {
  system::environment(environment);
  // Overrides come after the process variables are appended, so a match replaces a value in place
  // instead of being hidden behind an earlier entry.
  for (const auto& [name, value] : overrides) setEnvVar(environment, name, value);
}

void forwardEnvVars(const std::vector<std::string>& names, Options* environment) {
  for (const std::string& name : names) {
    const std::string value = system::getenvPath(name);
    if (value.empty()) continue;
    const std::string old = getEnvVar(*environment, name);
    if (!old.empty() && old != value) {
      log::logWarningMessage("Overriding " + name + ": '" + old + "' => '" + value + "'",
                             ERROR_LOCATION);
    }
    setEnvVar(environment, name, value);
  }
}

std::string expandEnvVars(const Options& variables, const std::string& text) {
  constexpr auto kLiteral = brenlo_boost::regex_constants::format_literal;
  std::string result = text;
  // Each pass works on the text left by the previous ones. With FIRST="$SECOND" listed before
  // SECOND="2", "$FIRST" ends as "2"; in the opposite order it would stop at "$SECOND".
  for (const auto& [name, value] : variables) {
    const std::string literal = regexLiteral(name);
    const brenlo_boost::regex plain("\\$" + literal + "\\>", brenlo_boost::regex::perl);
    const brenlo_boost::regex braced("\\$\\{" + literal + "\\}", brenlo_boost::regex::perl);
    // The value is inserted as it is: "$1", "$&" or "\U" in a value are not replacement formats.
    result = brenlo_boost::regex_replace(result, plain, value, kLiteral);
    result = brenlo_boost::regex_replace(result, braced, value, kLiteral);
  }
  return result;
}

void addToEnvironmentPath(Options* environment, const std::string& entry, bool prepend) {
  setEnvVar(environment, "PATH", pathWithEntry(getEnvVar(*environment, "PATH"), entry, prepend));
}

void addToPathString(std::string* path, const std::string& entry, bool prepend) {
  *path = pathWithEntry(*path, entry, prepend);
}

std::string pathWithEntry(const std::string& path, const std::string& entry, bool prepend) {
  // Returning early avoids a stray ";", which would add an empty element to the list.
  if (path.empty()) return entry;
  if (!entry.empty()) {
    const std::vector<std::string> elements = string_utils::split(path, ';');
    if (prepend) {
      if (elements.front() == entry) return path;
    } else if (std::find(elements.begin(), elements.end(), entry) != elements.end()) {
      return path;
    }
  }
  return prepend ? entry + ";" + path : path + ";" + entry;
}

bool isValidEnvVarName(const std::string& name) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the string
  // would end after "=".
  return !name.empty() && name.find_first_of(std::string("=\0", 2)) == std::string::npos;
}

}  // namespace brenlo::core::system

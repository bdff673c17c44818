/*
 * Turns ini text into sections sorted by level and answers typed reads from them. A parse checks
 * each section name against the declared prefixes and each key against the declared parameters and
 * their validators, gathers the result in local lists and stores it once the whole text has
 * passed. A read starts from the declared default and converts, in list order, each text the chain
 * selects, so the last one wins. Levels, parameters and validators must therefore be declared
 * before the parse that relies on them.
 */
#include "core/ConfigProfile.hpp"

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "core/FileSerializer.hpp"
#include "core/SafeConvert.hpp"
#include "shared_core/FilePath.hpp"

namespace brenlo::core {

namespace {

constexpr int kErrorInvalidConfig = 134;  // the system error every parse failure carries
constexpr int kErrorInvalidArgument = 22;

namespace pt = brenlo_boost::property_tree;

// A parameter's value from its text: a text as it stands, a number or bool in the classic locale,
// the form in which logging.conf and the library's own writers spell them.
bool valueFromText(const std::string& text, std::string* value) {
  *value = text;
  // For a std::string output overload resolution prefers this non-template function, so a text
  // parameter cannot fail to convert.
  return true;
}

template <typename T>
bool valueFromText(const std::string& text, T* value) {
  return safe_convert::stringToNumber(text, value);
}

}  // namespace

// Levels are kept in a map, so parseString tries the prefixes in ascending level number, whatever
// order they are declared in. An empty prefix matches every name and has to belong to the highest
// level, or it hides the levels after it.
void ConfigProfile::declareLevels(const std::vector<std::pair<unsigned int, std::string>>& levels) {
  for (const auto& [level, prefix] : levels) m_levels[level] = prefix;
}

void ConfigProfile::declareValidator(const std::string& name, const Validator& validator) {
  m_validators[name] = validator;
}

Error ConfigProfile::parseString(const std::string& text) {
  pt::ptree tree;
  try {
    std::istringstream stream(text);
    // The reader throws on malformed text. Its message() leaves out the line number that what()
    // would add.
    pt::ini_parser::read_ini(stream, tree);
  } catch (const pt::ini_parser_error& e) {
    return systemError(kErrorInvalidConfig, "Could not parse config profile: " + e.message(),
                       ERROR_LOCATION);
  }

  // Collected locally, so an early return below leaves the earlier parse untouched.
  std::vector<SectionValues> sectionValues;
  std::vector<SectionSubValues> sectionSubValues;
  // A key before the first section header is read as an empty section of that name.
  for (const auto& [sectionName, section] : tree) {
    // The first matching prefix decides. With "*", "@" and "" as levels 0, 1 and 2, "@svc" fails
    // level 0 and matches level 1. A name shorter than the prefix compares unequal instead of
    // throwing.
    const auto level = std::find_if(m_levels.begin(), m_levels.end(), [&](const auto& entry) {
      return sectionName.compare(0, entry.second.size(), entry.second) == 0;
    });
    // Without an empty prefix among the levels, a key before the first header can end here too,
    // because its name is checked like a section's.
    if (level == m_levels.end()) {
      return systemError(kErrorInvalidConfig, "Invalid config section " + sectionName,
                         ERROR_LOCATION);
    }
    std::map<std::string, std::string> values;
    std::map<std::string, std::map<std::string, std::string>> subValues;
    for (const auto& [key, entry] : section) {
      const std::string& value = entry.data();
      const std::size_t slash = key.find('/');
      if (slash != std::string::npos && (slash == 0 || slash == key.size() - 1)) {
        return systemError(kErrorInvalidConfig, "Invalid key " + key + " specified",
                           ERROR_LOCATION);
      }
      // The split is at the first slash: "p/x/y" gives the parameter p and the sub-key "x/y".
      const std::string param = slash == std::string::npos ? key : key.substr(0, slash);
      if (m_defaultValues.find(param) == m_defaultValues.end()) {
        return systemError(kErrorInvalidConfig, "Unknown param " + param + " specified",
                           ERROR_LOCATION);
      }
      Error error = validateParam(param, value);
      if (error) return error;
      if (slash == std::string::npos) {
        values[param] = value;
      } else {
        subValues[param][key.substr(slash + 1)] = value;
      }
    }
    const std::string name = sectionName.substr(level->second.size());
    sectionValues.push_back({level->first, name, std::move(values)});
    sectionSubValues.push_back({level->first, name, std::move(subValues)});
  }
  // The sort must be stable: chainValues takes list order as override order, so sections of one
  // level have to stay in text order. Sections [b], [a], [*] become [*], [b], [a], and [a] still
  // overrides [b].
  const auto byLevel = [](const auto& a, const auto& b) { return a.level < b.level; };
  std::stable_sort(sectionValues.begin(), sectionValues.end(), byLevel);
  std::stable_sort(sectionSubValues.begin(), sectionSubValues.end(), byLevel);
  m_sectionValues = std::move(sectionValues);
  m_sectionSubValues = std::move(sectionSubValues);
  return Success();
}

Error ConfigProfile::parseFromFile(const FilePath& path) {
  std::string text;
  Error error = readStringFromFile(path, &text, string_utils::LineEndingKeep);
  if (error) return error;
  error = parseString(text);
  if (error) {
    error.addOrUpdateProperty(
        "description", error.getProperty("description") + " in file " + path.getAbsolutePath());
  }
  return error;
}

Error ConfigProfile::validateParam(const std::string& name, const std::string& value) const {
  const auto validator = m_validators.find(name);
  // An empty function registered as validator counts as none; calling it would throw.
  if (validator == m_validators.end() || !validator->second) return Success();
  std::string message;
  if (validator->second(value, &message)) return Success();
  return systemError(kErrorInvalidConfig, "Param " + name + " is not valid: " + message,
                     ERROR_LOCATION);
}

std::vector<std::string> ConfigProfile::chainValues(const std::string& name,
                                                    const LevelChain& chain) const {
  std::vector<std::string> texts;
  // The sections form the outer loop, so their sorted order decides the result and the order of
  // the chain's pairs does not.
  for (const SectionValues& section : m_sectionValues) {
    for (const auto& [level, sectionName] : chain) {
      if (level != section.level || sectionName != section.name) continue;
      const auto value = section.values.find(name);
      if (value != section.values.end()) texts.push_back(value->second);
    }
  }
  return texts;
}

template <typename T>
Error ConfigProfile::getParam(const std::string& name, T* value, LevelChain chain) const {
  const auto declared = m_defaultValues.find(name);
  if (declared == m_defaultValues.end()) {
    return systemError(kErrorInvalidArgument, "Parameter not found", ERROR_LOCATION);
  }
  *value = brenlo_boost::any_cast<T>(declared->second);
  // Each selected text must convert, even one that a later section overrides. The default is
  // already in the output by then, so a failed read does not leave the caller's old value there.
  for (const std::string& text : chainValues(name, chain)) {
    if (!valueFromText(text, value)) {
      return systemError(kErrorInvalidArgument, "Invalid value '" + text + "' for param " + name,
                         ERROR_LOCATION);
    }
  }
  return Success();
}

// The template's body is visible only in this source file, so a type without an instantiation here
// fails to link.
template Error ConfigProfile::getParam<bool>(const std::string&, bool*, LevelChain) const;
template Error ConfigProfile::getParam<int>(const std::string&, int*, LevelChain) const;
template Error ConfigProfile::getParam<double>(const std::string&, double*, LevelChain) const;
template Error ConfigProfile::getParam<std::string>(const std::string&, std::string*,
                                                    LevelChain) const;

std::vector<std::string> ConfigProfile::sectionNamesAtLevel(unsigned int level) const {
  std::vector<std::string> names;
  for (const SectionValues& section : m_sectionValues) {
    if (section.level == level) names.push_back(section.name);
  }
  return names;
}

}  // namespace brenlo::core

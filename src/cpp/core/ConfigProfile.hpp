// ConfigProfile.hpp: an ini-style configuration profile with levels and typed parameters.
//
// The owner declares numbered levels, each recognised by a prefix of the section name, and typed
// parameters (bool, int, double or std::string) with their defaults. The profile then parses ini
// text into per-section values and answers typed reads of a parameter along a chain of
// (level, section name) pairs: every section of the chain that sets the parameter overrides
// what came before it, lower levels first and, within a level, later sections of the text last.
// Names, keys and section names compare exactly (case-sensitive); values are kept as the ini
// reader gives them (trimmed, quotes kept).
//
// Failures are system errors whose "description" property holds the text; nothing is logged.
// No lock: a profile is used by one thread at a time.
#pragma once

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"

namespace brenlo::core {

class FilePath;

class ConfigProfile {
 public:
  // Checks a parameter's value text; answers false (optionally writing why into the message)
  // when the value is not acceptable.
  using Validator = brenlo_boost::function<bool(const std::string&, std::string*)>;
  // (level, section name without the level's prefix) pairs that a read consults.
  using LevelChain = std::vector<std::pair<unsigned int, std::string>>;

  ConfigProfile() = default;

  // Sets the section-name prefix of each level; a level declared again gets the new prefix.
  void declareLevels(const std::vector<std::pair<unsigned int, std::string>>& levels);

  // Declares parameters from name/default pairs: declareParams("rotate", true, "max-size", 2.0).
  // The default's type (bool, int, double, std::string; a string literal is a std::string) is
  // the parameter's type. A name declared again gets the new default and type.
  template <typename T, typename... Rest>
  void declareParams(const std::string& name, const T& value, const Rest&... rest) {
    declareParam(name, value);
    if constexpr (sizeof...(rest) > 0) declareParams(rest...);
  }

  // Registers a check of the parameter's value texts, run by parseString for every value of it.
  void declareValidator(const std::string& name, const Validator& validator);

  // Parses ini text, replacing every section parsed before. Sections of no declared level, keys
  // of undeclared parameters, keys "/x" or "p/" and values refused by a validator fail the whole
  // parse (error code 134) and leave the profile as it was. A key "p/x" is a sub-value of p.
  Error parseString(const std::string& text);

  // Reads the file (line endings kept) and parses it; a parse failure's description ends in
  // " in file " + the path. A read failure is returned unchanged.
  Error parseFromFile(const FilePath& path);

  // Success when the parameter has no validator or its validator accepts the value text; else
  // error 134 "Param <name> is not valid: <validator's message>".
  Error validateParam(const std::string& name, const std::string& value) const;

  // Sets `*value` to the parameter's value along the chain: the default, overridden by each
  // matching section that sets it. Error 22 "Parameter not found" for an undeclared name (the
  // output untouched); error 22 "Invalid value '<text>' for param <name>" for a text that does
  // not convert to T. T must be the declared type: another type is a programming error and
  // throws boost::bad_any_cast.
  // Instantiated for bool, int, double and std::string.
  template <typename T>
  Error getParam(const std::string& name, T* value, LevelChain chain) const;

  // The names of the parsed sections of `level`, in the order of the text.
  std::vector<std::string> sectionNamesAtLevel(unsigned int level) const;

 private:
  struct SectionValues {
    unsigned int level;
    std::string name;
    std::map<std::string, std::string> values;
  };
  struct SectionSubValues {
    unsigned int level;
    std::string name;
    std::map<std::string, std::map<std::string, std::string>> subValues;
  };

  void declareParam(const std::string& name, const char* value) {
    m_defaultValues[name] = std::string(value);
  }
  template <typename T>
  void declareParam(const std::string& name, const T& value) {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, double> ||
                      std::is_same_v<T, std::string>,
                  "parameters are bool, int, double or std::string");
    m_defaultValues[name] = value;
  }

  // The value texts of the parameter in the sections of the chain, in override order.
  std::vector<std::string> chainValues(const std::string& name, const LevelChain& chain) const;

  std::map<std::string, brenlo_boost::any> m_defaultValues;
  std::map<std::string, Validator> m_validators;
  std::map<unsigned int, std::string> m_levels;
  std::vector<SectionValues> m_sectionValues;
  std::vector<SectionSubValues> m_sectionSubValues;
};

}  // namespace brenlo::core

// The converter tables are built by a static initialiser before main (and on first use, should
// another static initialiser log earlier), allocated once and never freed, so logging keeps
// working while other statics are destroyed at exit.
#include "shared_core/LogProperties.hpp"

#include <boost/assert.hpp>
#include <boost/current_function.hpp>
#include <boost/function.hpp>
#include <cstdint>
#include <typeindex>
#include <unordered_map>

#include "core/SafeConvert.hpp"

namespace brenlo::core {
namespace {

using Property = std::pair<std::string, brenlo_boost::any>;
using TextConverter = brenlo_boost::function<std::string(const Property&)>;
using TextConverters = std::unordered_map<std::type_index, TextConverter>;
using JsonConverter = brenlo_boost::function<void(json::Object&, const Property&)>;
using JsonConverters = std::unordered_map<std::type_index, JsonConverter>;

// The cast throws bad_any_cast unless the stored type is exactly T, so a table entry must pair
// typeid(T) with the converter for the same T. Despite the name, float goes through here as well.
template <typename T>
std::string integerText(const Property& property) {
  return safe_convert::numberToString<T>(brenlo_boost::any_cast<T>(property.second), true);
}

// Building a std::string from a null pointer is undefined, so null is turned into an empty text
// first.
std::string charsText(const char* text) { return text == nullptr ? std::string() : text; }

// The static is initialised once, with other threads waiting for the first call to finish; after
// that the table is only read. A new supported type needs an entry here and one in
// jsonPropertyConverters(), or its values appear in one record form and are reported as
// unsupported in the other.
const TextConverters& textPropertyConverters() {
  static const TextConverters* const table = [] {
    auto* converters = new TextConverters();
    (*converters)[typeid(int)] = &integerText<int>;
    (*converters)[typeid(std::uint64_t)] = &integerText<std::uint64_t>;
    (*converters)[typeid(unsigned int)] = &integerText<unsigned int>;
    (*converters)[typeid(float)] = &integerText<float>;
    (*converters)[typeid(double)] = [](const Property& property) {
      return safe_convert::numberToString(brenlo_boost::any_cast<double>(property.second), true);
    };
    (*converters)[typeid(bool)] = [](const Property& property) {
      return std::string(brenlo_boost::any_cast<bool>(property.second) ? "true" : "false");
    };
    (*converters)[typeid(std::string)] = [](const Property& property) {
      return brenlo_boost::any_cast<std::string>(property.second);
    };
    (*converters)[typeid(const char*)] = [](const Property& property) {
      return charsText(brenlo_boost::any_cast<const char*>(property.second));
    };
    (*converters)[typeid(char*)] = [](const Property& property) {
      return charsText(brenlo_boost::any_cast<char*>(property.second));
    };
    (*converters)[typeid(json::Object)] = [](const Property& property) {
      // Casting to a const reference reads the object in place; a cast to the plain type would
      // copy it first.
      return brenlo_boost::any_cast<const json::Object&>(property.second).write();
    };
    (*converters)[typeid(json::Array)] = [](const Property& property) {
      return brenlo_boost::any_cast<const json::Array&>(property.second).write();
    };
    (*converters)[typeid(Error)] = [](const Property& property) {
      return logErrorToJson(brenlo_boost::any_cast<const Error&>(property.second)).write();
    };
    return converters;
  }();
  return *table;
}

template <typename T>
void jsonValue(json::Object& target, const Property& property) {
  // C++17 evaluates the right side before target[...], so a cast that throws leaves no empty
  // member behind.
  target[property.first] = brenlo_boost::any_cast<T>(property.second);
}

// Differs from jsonValue in that the cast yields a reference into the any, which avoids a
// temporary copy of a string, object or array.
template <typename T>
void jsonCopy(json::Object& target, const Property& property) {
  target[property.first] = brenlo_boost::any_cast<const T&>(property.second);
}

const JsonConverters& jsonPropertyConverters() {
  static const JsonConverters* const table = [] {
    auto* converters = new JsonConverters();
    (*converters)[typeid(int)] = &jsonValue<int>;
    (*converters)[typeid(std::uint64_t)] = &jsonValue<std::uint64_t>;
    (*converters)[typeid(unsigned int)] = &jsonValue<unsigned int>;
    (*converters)[typeid(float)] = &jsonValue<float>;
    (*converters)[typeid(double)] = &jsonValue<double>;
    (*converters)[typeid(bool)] = &jsonValue<bool>;
    (*converters)[typeid(std::string)] = &jsonCopy<std::string>;
    (*converters)[typeid(const char*)] = [](json::Object& target, const Property& property) {
      target[property.first] = charsText(brenlo_boost::any_cast<const char*>(property.second));
    };
    (*converters)[typeid(char*)] = [](json::Object& target, const Property& property) {
      target[property.first] = charsText(brenlo_boost::any_cast<char*>(property.second));
    };
    (*converters)[typeid(json::Object)] = &jsonCopy<json::Object>;
    (*converters)[typeid(json::Array)] = &jsonCopy<json::Array>;
    (*converters)[typeid(Error)] = [](json::Object& target, const Property& property) {
      target[property.first] =
          logErrorToJson(brenlo_boost::any_cast<const Error&>(property.second));
    };
    return converters;
  }();
  return *table;
}

// Builds the tables before main.
[[maybe_unused]] const bool g_convertersBuilt =
    (textPropertyConverters(), jsonPropertyConverters(), true);

void replaceLineFeeds(std::string& text) {
  std::string::size_type pos = 0;
  while ((pos = text.find('\n', pos)) != std::string::npos) {
    text.replace(pos, 1, "|||");
    // Skips the bars just inserted: in "a\nb" the line feed is at 1, and the search resumes at 4,
    // on the "b".
    pos += 3;
  }
}

}  // namespace

std::string logMessagePropertiesToString(const LogMessageProperties& properties) {
  std::string result = "[";
  bool first = true;
  for (const Property& property : properties) {
    const TextConverters& converters = textPropertyConverters();
    // An empty any reports void as its type, which has no entry, so it takes the same path as an
    // unsupported value.
    auto converter = converters.find(std::type_index(property.second.type()));
    if (converter == converters.end()) {
      // The handler is called directly, so the report does not depend on BOOST_ASSERT being
      // compiled in. Once it returns the loop goes on, and a bad value costs only itself, not the
      // record.
      brenlo_boost::assertion_failed("false", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
      continue;
    }
    std::string text;
    try {
      text = converter->second(property);
    } catch (const brenlo_boost::bad_any_cast&) {
      brenlo_boost::assertion_failed("false", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
      continue;
    }
    // The flag changes only after a successful conversion, so a skipped value leaves no stray
    // comma, not even in first place: a = 1, an unsupported value and b = 2 give "[a: 1, b: 2]".
    if (!first) result += ", ";
    first = false;
    result += property.first;
    result += ": ";
    result += text;
  }
  result += "]";
  // Works on the finished text, so line feeds in property names are replaced as well as those in
  // values.
  replaceLineFeeds(result);
  return result;
}

// Line feeds in values are kept here; writing the object turns them into escapes, so the record
// still fits on one line.
json::Object logMessagePropertiesToJson(const LogMessageProperties& properties) {
  json::Object result;
  for (const Property& property : properties) {
    const JsonConverters& converters = jsonPropertyConverters();
    auto converter = converters.find(std::type_index(property.second.type()));
    if (converter == converters.end()) {
      brenlo_boost::assertion_failed("false", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
      continue;
    }
    try {
      converter->second(result, property);
    } catch (const brenlo_boost::bad_any_cast&) {
      brenlo_boost::assertion_failed("false", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
    }
  }
  return result;
}

json::Object logErrorToJson(const Error& error) {
  json::Object result;
  // Follows the chain of causes, one nested object per level, until an error has none. Members are
  // written in the order they are first assigned, so moving these statements changes the output:
  // code 2 caused by code 1 starts with {"cause":{"code":1 and has its own "code":2 after the
  // cause.
  if (error.hasCause()) result["cause"] = logErrorToJson(error.getCause());
  result["code"] = error.getCode();
  if (error.getLocation().getLine() > 0)
    result["location"] = logLocationToJson(error.getLocation());
  result["message"] = error.getMessage();
  if (!error.getName().empty()) result["type"] = error.getName();
  if (!error.getProperties().empty()) {
    json::Object properties;
    for (const auto& [name, value] : error.getProperties()) properties[name] = value;
    result["properties"] = std::move(properties);
  }
  return result;
}

// Does not look at whether the line is set; a caller that wants to leave out an empty location
// tests for a line above 0 first, as logErrorToJson does.
json::Object logLocationToJson(const ErrorLocation& location) {
  json::Object result;
  result["file"] = location.getFile();
  result["function"] = location.getFunction();
  result["lineNumber"] = location.getLine();
  return result;
}

}  // namespace brenlo::core

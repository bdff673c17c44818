// LogProperties.hpp: named values carried by a log record, and their renderings.
// A property value is handed over untyped in a boost::any; its dynamic type selects a
// converter from tables built before main and only read afterwards (no lock needed). The
// supported types are int, std::uint64_t, unsigned int, float, double, bool, std::string,
// const char*, char* (both read up to their terminating zero; a null pointer renders as an
// empty text), json::Object, json::Array and Error. A value of any other type is left out of the
// record and reported as a failed assertion ("ASSERTION FAILED: false", a WARNING record).
#pragma once

#include <boost/any.hpp>
#include <string>
#include <utility>
#include <vector>

#include "shared_core/BoostAlias.hpp"
#include "shared_core/Error.hpp"
#include "shared_core/json/Json.hpp"

namespace brenlo::core {

// (name, value) pairs in the caller's order; a name may occur more than once.
using LogMessageProperties = std::vector<std::pair<std::string, brenlo_boost::any>>;

// "[name: text, name: text]" with every line feed written as "|||". ints and unsigned
// numbers in decimal, float in the stream's default notation (0.5), double fixed with six
// decimals (0.500000), bool as true/false.
std::string logMessagePropertiesToString(const LogMessageProperties& properties);

// An object with one member per property, in the caller's order (a repeated name keeps its
// first place and its last value): numbers, booleans and strings as such, json::Object and
// json::Array values copied, an Error as its log error object.
json::Object logMessagePropertiesToJson(const LogMessageProperties& properties);

// The log error object of an error, members in this order and each only under its condition:
// "cause" (the cause's own log error object), "code", "location" (line above 0), "message",
// "type" (the category name, when not empty), "properties" (when there are any).
json::Object logErrorToJson(const Error& error);

// "file", "function" and "lineNumber" of a location.
json::Object logLocationToJson(const ErrorLocation& location);

}  // namespace brenlo::core

// JsonSchemaRefs.hpp: the check of a JSON schema's local references ("$ref" to "#...") that runs
// before a schema document is built from it, for the validation and coercion of Json.cpp.
//
// Building a schema document follows a chain of references at once, and a validator applies the
// subschemas of "allOf", "anyOf", "oneOf", "not" and schema "dependencies" to the value it is
// validating, so a chain that comes back to a schema for the same value, without descending into
// a member or an element, recurses until the stack runs out. So does a reference to a value that
// is not an object, which the schema document reads as if it were one. A reference the document
// cannot resolve leaves the place of a subschema empty ("allOf", "not", "items", ...), and the
// validator reads through it (SIGSEGV). A reference to a schema that itself holds a reference is
// followed by recursion too, one level per link, so a long chain that does not loop also runs out
// of stack. No state, no locks.
#pragma once

#include <optional>

#include "shared_core/json/JsonNodes.hpp"

namespace brenlo::core::json::detail {

struct SchemaReferenceFault {
  enum class Kind {
    LOOP,        // the reference leads back into its own chain
    UNRESOLVED,  // the reference resolves to nothing
    NOT_SCHEMA,  // the reference resolves to a value that is not an object
    TOO_LONG,    // the reference starts a chain of more references than allowed
  };
  Kind kind;
  // The schema (object) that holds the reference.
  Pointer location;
};

// The first faulty reference of `schema`, a parsed schema text, or nothing. Every object of the
// text counts as a schema, as the schema document builds one from each. References to nothing or
// to other values, and loops, are looked for first; then the first schema, in document order,
// whose reference leads through more than `maxChain` references in a row.
std::optional<SchemaReferenceFault> findSchemaReferenceFault(const Node& schema,
                                                             std::size_t maxChain);

}  // namespace brenlo::core::json::detail

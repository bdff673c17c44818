// JsonSchemaRefs.hpp: the check of a JSON schema's local references ("$ref" to "#...") that runs
// before a schema document is built from it, for the validation and coercion of Json.cpp.
//
// Two readers follow references. The schema document, while it is built, takes every object of
// the text for a schema and follows the reference of each at once, and again by recursion when
// the value it names holds a reference itself: a chain that loops, or a long one, runs out of
// stack, and a reference to a value that is not an object is read as if it were one. The
// validators follow references only from the schemas they apply (the root and the subschemas of
// the schema keywords, never "enum", "default", "definitions" or unknown keywords); there a
// reference that is not followed leaves a schema that accepts every value, or an empty place the
// validator reads through (SIGSEGV), and schemas that apply to the same value ("allOf", "anyOf",
// "oneOf", "not", schema "dependencies") and come back to themselves recurse without end. No
// state, no locks.
#pragma once

#include <optional>

#include "shared_core/json/JsonNodes.hpp"

namespace brenlo::core::json::detail {

struct SchemaReferenceFault {
  enum class Kind {
    LOOP,        // the reference leads back into its own chain
    UNRESOLVED,  // a validator meets the reference and it is not followed to a schema
    NOT_SCHEMA,  // the reference resolves to a value that is not an object
    TOO_LONG,    // the reference starts a chain of more references than allowed
  };
  Kind kind;
  // The schema (object) that holds the reference.
  Pointer location;
};

// Makes the references of `schema`, a parsed schema text, readable to the schema document, and
// answers the first faulty one, or nothing. A validated schema's reference whose fragment holds
// characters the pointer parser wants percent-encoded ("$", ":", "@", a space, ...) has them
// percent-encoded in place, and an empty reference (the document itself) becomes "#"; other
// references are left as they are. Looked for first, in document order: references to values that
// are not objects, wherever they stand, and references of validated schemas that are not followed
// to a schema; then loops (of references anywhere, or of validated schemas that apply to the same
// value); then the first schema whose reference leads through more than `maxChain` references in a
// row.
std::optional<SchemaReferenceFault> prepareSchemaReferences(Node& schema, std::size_t maxChain);

}  // namespace brenlo::core::json::detail

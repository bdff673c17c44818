// JsonSchemaRefs.hpp: the check of a JSON schema's local references ("$ref" to "#...") and of the
// keywords that hold subschemas, that runs before a schema document is built from it, for the
// validation and coercion of Json.cpp.
//
// Two readers follow references. The schema document, while it is built, takes every object of
// the text for a schema and follows the reference of each at once, and again by recursion when
// the value it names holds a reference itself: a chain that loops, or a long one, runs out of
// stack, and a reference to a value that is not an object is read as if it were one. The
// validators follow references only from the schemas they apply (the root and the subschemas of
// the schema keywords, never "enum", "default", "definitions" or unknown keywords); there a
// reference that is not followed leaves a schema that accepts every value, or an empty place the
// validator reads through (SIGSEGV), and schemas that apply to the same value ("allOf", "anyOf",
// "oneOf", "not", schema "dependencies") and come back to themselves recurse without end.
//
// The schema keywords themselves are read unchecked. Where a schema that a validator applies holds
// something other than a schema under one of them ("items": [5], "not": 5), the document leaves
// the subschema's place empty or unset and the validator reads through it (SIGSEGV), or drops the
// keyword and accepts every value. While it is built, the document also reads "patternProperties"
// as an object and the names of "dependencies" as strings in every object of the text, whether a
// validator applies it or not. No state, no locks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared_core/json/JsonNodes.hpp"

namespace brenlo::core::json::detail {

struct SchemaReferenceFault {
  enum class Kind {
    LOOP,        // the reference leads back into its own chain
    UNRESOLVED,  // a validator meets the reference and it is not followed to a schema
    REMOTE,      // a validator meets a reference to another document, which is not read
    NOT_SCHEMA,  // the reference resolves to a value that is not an object
    TOO_LONG,    // the reference starts a chain of more references than allowed
    MALFORMED,   // a keyword holds what the schema document cannot read as draft 4 has it
    NOT_OBJECT,  // the schema text itself is not an object
  };
  Kind kind;
  // The schema (object) that holds the reference or the malformed keyword.
  Pointer location;
  // The keyword at fault: "$ref", or the malformed one; null for a text that is not an object.
  const char* keyword = "$ref";
  // For REMOTE, the URI of that document: the reference resolved against the root's "id", or as
  // written without one, and without its fragment.
  std::string document{};
};

// `reference` resolved against `base` as RFC 3986 (section 5.2) resolves a URI reference, with
// its dot segments removed; `base` is read as it is, also when it is relative or empty, so that
// the root's own "id" resolved against "" is that "id" with its dot segments removed.
std::string resolveUriReference(std::string_view base, std::string_view reference);

// Makes the references of `schema`, a parsed schema text, readable to the schema document, and
// answers the first fault of the text, or nothing. A validated schema's reference whose fragment
// holds characters the pointer parser wants percent-encoded ("$", ":", "@", a space, ...) has them
// percent-encoded in place, and an empty reference (the document itself) becomes "#"; other
// references are left as they are. Looked for first, in document order: references to values that
// are not objects, wherever they stand, and references of validated schemas that are not followed
// to a schema; then, in document order, a malformed keyword: in a validated schema, a subschema
// keyword that holds other than draft 4 allows ("allOf", "anyOf", "oneOf": non-empty arrays of
// objects; "not": an object; "properties", "patternProperties": objects of objects;
// "additionalProperties", "additionalItems": an object or a boolean; "items": an object or an
// array of objects; "dependencies": an object of objects and arrays of strings) or a pattern that
// does not compile ("pattern", the names of "patternProperties"; JsonSchemaPattern.hpp), and in any
// other object the document builds, a "patternProperties" that is not an object or a "dependencies"
// array that holds other than strings; then loops (of references anywhere, or of validated schemas
// that apply to the same value); then the first schema whose reference leads through more than
// `maxChain` references in a row.
//
// Before any of these, a text that is not an object is refused (the document takes it for a schema
// without keywords, which accepts every value). The fragment of a validated schema's reference is
// percent-decoded before it is encoded again, as a URI fragment is decoded before it is read as a
// JSON pointer: "a~%31b" names the member "a/b", and "a%2Fb" the member "b" of "a". Draft 4
// resolves a reference against the URI that the root's "id" gives: a validated schema's
// reference that resolves to that URI ("tree.json#/definitions/n", "./tree.json",
// "/schemas/tree.json#" or the URI itself, under "http://example.com/schemas/tree.json") names
// this document, and is rewritten as the local reference of its fragment, "#" without one. One
// that resolves to another document is a fault of its own (REMOTE), as no other document is read,
// and so is any reference but a fragment alone where the root has no "id". The "id" of a
// subschema is not read: references within it resolve against the root's too.
//
// `*appliedNodes` receives the number of nodes a validator can apply: each validated schema, each
// draft 4 keyword it holds, and each name its "required" and "dependencies" list (a validator
// keeps a flag for each in the state of every object it checks). What other keywords hold counts
// only where it is a schema itself (the values of "enum" do not), and neither do "default",
// "definitions" a reference does not lead into, nor unknown members.
std::optional<SchemaReferenceFault> prepareSchemaReferences(Node& schema, std::size_t maxChain,
                                                            std::size_t* appliedNodes);

}  // namespace brenlo::core::json::detail

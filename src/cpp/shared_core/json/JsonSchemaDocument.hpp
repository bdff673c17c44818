// JsonSchemaDocument.hpp: the RapidJSON schema document and validator that Json.cpp validates and
// coerces with, and the mends of RapidJSON 1.1.0's schema code that they are built with.
//
// The mends replace single functions of RapidJSON's schema templates for these types only, by
// explicit specialization, so a translation unit must include this header before it builds a
// schema document or a validator of them (Json.cpp is the only one). Nothing else of RapidJSON's
// schema document and validator changes. What they mend:
// - The schemas of an object member (Schema::Key). A member whose name matched a pattern of
//   "patternProperties" but was not declared in "properties" was left without a schema of its own
//   when "additionalProperties" was not true: its value was checked against the schema of the
//   member before it, or, for the first member, as a member of the object itself, and the
//   validator then read below its schema stack (SIGSEGV). "additionalProperties" was also taken as
//   an alternative to the patterns, and names listed only in "required" or "dependencies" counted
//   as declared. The mended choice follows draft 4 (see JsonSchemaDocument.cpp).
// - Equal values ("enum" and "uniqueItems"). RapidJSON compared 64-bit hashes of the values alone,
//   and its hash of an object member whose name equals its string value is 0 (and the same when
//   name and value change places), so objects that differ only in such members were equal. Its
//   hasher is replaced by ValueIdHasher, whose ids are equal exactly when the values are.
// A ValidationSchema makes the table of those ids this thread's for its lifetime; no locks.
#pragma once

// First: it sets RapidJSON's size type for every RapidJSON header after it.
#include "shared_core/json/JsonNodes.hpp"
// Then the rest of RapidJSON.
#include <rapidjson/schema.h>

#include "shared_core/json/JsonStateAllocator.hpp"
#include "shared_core/json/JsonValueIds.hpp"

namespace brenlo::core::json::detail {

using SchemaDocument = rapidjson::GenericSchemaDocument<Node, Allocator>;
using SchemaValidator = rapidjson::GenericSchemaValidator<
    SchemaDocument, rapidjson::BaseReaderHandler<rapidjson::UTF8<>, void>, StateAllocator>;

// The schema document of one validation or coercion, built from a parsed schema text that must
// outlive it. The ids of its "enum" values and of the values validated with it come from one
// table, in use on the calling thread while it lives: build it and validate with it on one thread,
// and end its validators before it.
class ValidationSchema {
 public:
  explicit ValidationSchema(const Node& schemaText)
      : m_valueIdsInUse(m_valueIds), m_document(schemaText) {}
  ValidationSchema(const ValidationSchema&) = delete;
  ValidationSchema& operator=(const ValidationSchema&) = delete;

  const SchemaDocument& document() const { return m_document; }

 private:
  ValueIds m_valueIds;
  ValueIds::Use m_valueIdsInUse;
  SchemaDocument m_document;
};

}  // namespace brenlo::core::json::detail

// The specializations keep the names and signatures RapidJSON declares.
// NOLINTBEGIN(readability-identifier-naming)
namespace rapidjson::internal {

// The hashers of the "enum" values, made while the schema document is built, and of the values
// validated: both give exact ids.
template <>
class Hasher<UTF8<>, MemoryPoolAllocator<>>
    : public brenlo::core::json::detail::ValueIdHasher<MemoryPoolAllocator<>> {
 public:
  using ValueIdHasher::ValueIdHasher;
};

template <>
class Hasher<UTF8<>, brenlo::core::json::detail::StateAllocator>
    : public brenlo::core::json::detail::ValueIdHasher<brenlo::core::json::detail::StateAllocator> {
 public:
  using ValueIdHasher::ValueIdHasher;
};

// Chooses the schemas of the member named `str` and marks it present (for "required" and
// "dependencies"); false, with the keyword "additionalProperties", when the schema admits no
// member of that name.
template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::Key(Context& context, const Ch* str,
                                                             SizeType len, bool copy) const;

}  // namespace rapidjson::internal
// NOLINTEND(readability-identifier-naming)

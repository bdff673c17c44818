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
// - Finding a property by its name (Schema::FindPropertyIndex, and Schema::AddUniqueElement, which
//   gathers the names of "properties", "required" and "dependencies" into one list). Both walked
//   every name so far, for each member validated and for each name while the schema was built:
//   100,000 properties took 35 s to build and 47 s to validate an object of as many members. A
//   SchemaIndex finds each name by a hash instead.
// - The end of a value (Schema::EndValue). A value's id was compared with every id its "enum"
//   lists (100,000 values against as many: 2.1 s, outside the work bound); a SchemaIndex looks it
//   up instead. The other keywords it checks answer as before.
// - The walks over a schema's property names that remain: an object checked against a schema with
//   "required" or "dependencies" clears a flag for each name and tests them all at its end, and a
//   schema with schema dependencies walks its names for each value (Schema::CreateParallelValidator
//   and Schema::Key). Each walk is charged to the work bound of the validation under way.
// - Equal values ("enum" and "uniqueItems"). RapidJSON compared 64-bit hashes of the values alone,
//   and its hash of an object member whose name equals its string value is 0 (and the same when
//   name and value change places), so objects that differ only in such members were equal. Its
//   hasher is replaced by ValueIdHasher, whose ids are equal exactly when the values are.
// - Unique items (GenericSchemaValidator::EndValue, PopSchema). Each element's id was compared
//   with the id of every element before it, time quadratic in the length of the array (400,000
//   numbers took 45 s); a ValueIdSet of the ids seen checks each in constant time.
// - Numbers against "minimum", "maximum" and "multipleOf" (Schema::CheckInt, CheckUint and
//   Double). An integer was compared with a bound written as a double after its conversion to a
//   double, and a double with a bound written as an integer after the bound's, so integers past
//   2^53 passed bounds they exceed ({"maximum":1e16} accepted 10000000000000001), and an integer
//   was a multiple of 2.0 when its nearest double was. Numbers are compared by their exact values
//   (ExactNumber, by which "enum" tells them apart), and an integer is tested against an integer
//   "multipleOf" (2, 2.0 or 2e0) in integer arithmetic, also past 64 bits, where the quotient of
//   two doubles was rounded to an integer ({"multipleOf":3} accepted 1e20). The magnitude of a negative value was taken
//   by negating it, undefined for the smallest 64-bit integer; it is taken in unsigned arithmetic.
// - Finding the schema made for a pointer (GenericSchemaDocument::GetSchema). The document looked
//   through every schema made so far, once for each object of the schema text and twice for each
//   reference: time quadratic in the size of the text (a 1.6 MB schema took 26 s to build). A
//   SchemaIndex finds it by a hash of the pointer instead.
// - Patterns ("pattern" and the names of "patternProperties"). RapidJSON's own regular expressions
//   know no "\d", "\w", "\s", "\b" or "(?:", refuse "^$", and dropped a pattern they could not
//   compile without a word, so the keyword accepted every string (or the pattern matched no name);
//   they wrote "a{0,300000}" out as 300,000 copies and followed them by recursion (SIGSEGV), and
//   compiled the patterns of every object of the text, unused ones too. Its regular expression
//   type for UTF-8 is replaced by one that holds the pattern's text and, when it is first
//   searched, takes the SchemaPattern (JsonSchemaPattern.hpp) that the schema check compiled for
//   it, and its creation and search (Schema::CreatePattern and Schema::IsPatternMatch) pass the
//   lengths of the texts, which may hold NULs.
// A ValidationSchema makes the table of those ids and the index of its document this thread's
// for its lifetime; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// First: it sets RapidJSON's size type for every RapidJSON header after it.
#include "shared_core/json/JsonNodes.hpp"
// Then the rest of RapidJSON.
#include <rapidjson/schema.h>

#include "shared_core/json/JsonSchemaPattern.hpp"
#include "shared_core/json/JsonStateAllocator.hpp"
#include "shared_core/json/JsonValueIds.hpp"

// The specialization keeps the names RapidJSON's schema code calls.
// NOLINTBEGIN(readability-identifier-naming)
namespace rapidjson::internal {

// RapidJSON's regular expression for UTF-8 text: a schema pattern. Not thread-safe: the first
// search takes the compiled pattern from the store in use on the thread (CompiledPatterns), which
// the schema check filled, or compiles it without one.
template <>
class GenericRegex<UTF8<>, CrtAllocator> {
 public:
  GenericRegex(const char* source, std::size_t length) : m_source(source, length) {}
  GenericRegex(const GenericRegex&) = delete;
  GenericRegex& operator=(const GenericRegex&) = delete;

  // Whether the pattern matches somewhere in `text`. A source that does not compile, which the
  // schema check lets through only where no validator applies it, matches nothing. Throws
  // StateBudgetExhausted as SchemaPattern::search does, and as CompiledPatterns::find does for a
  // pattern compiled now.
  bool Search(const char* text, std::size_t length) const;

 private:
  std::string m_source;
  mutable bool m_found = false;
  // The compiled pattern, in the store or in m_own; null when the source does not compile.
  mutable const brenlo::core::json::detail::SchemaPattern* m_pattern = nullptr;
  mutable std::optional<brenlo::core::json::detail::SchemaPattern> m_own;
};

}  // namespace rapidjson::internal
// NOLINTEND(readability-identifier-naming)

namespace brenlo::core::json::detail {

using SchemaDocument = rapidjson::GenericSchemaDocument<Node, Allocator>;
using SchemaValidator = rapidjson::GenericSchemaValidator<
    SchemaDocument, rapidjson::BaseReaderHandler<rapidjson::UTF8<>, void>, StateAllocator>;

// The look-ups of a schema document by hash, where RapidJSON's schema code walks a list: the places
// of the schemas the document has made (the entries of its schema map, in the order made) by their
// pointers, while it is built; a property's place by its name (for each member validated, and for
// "required" and "dependencies" while the schema is built); the names of "properties", "required"
// and "dependencies" gathered into one list without repeats while a schema is built; and whether
// an "enum" lists a value's id. The table of one schema is made the first time it is asked, from
// the schema's own list, which does not change from then on. Not thread-safe: one thread uses an
// index, through a Use in scope.
class SchemaIndex {
 public:
  // Makes `index` the index of the calling thread until it ends, then the one before again.
  class Use {
   public:
    explicit Use(SchemaIndex& index);
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();

   private:
    SchemaIndex* m_previous;
  };

  // The calling thread's index, when it serves `document`: the first document that asks is the
  // one it serves. Null otherwise.
  static SchemaIndex* forDocument(const void* document);

  // The same for the schemas of a document, known by the allocator they allocate from.
  static SchemaIndex* forAllocator(const void* allocator);

  // Indexes the entries made since the last call, up to `count`; `pointerAt(i)` is the pointer of
  // the entry at place i.
  template <typename PointerAt>
  void catchUp(std::size_t count, PointerAt pointerAt) {
    for (; m_indexed < count; ++m_indexed)
      m_places.emplace(hashOf(pointerAt(m_indexed)), m_indexed);
  }

  // The first place, of those indexed, whose entry's pointer equals `pointer`, or nothing.
  template <typename PointerAt>
  std::optional<std::size_t> find(const Pointer& pointer, PointerAt pointerAt) const {
    std::optional<std::size_t> first;
    const auto [begin, end] = m_places.equal_range(hashOf(pointer));
    for (auto it = begin; it != end; ++it) {
      if ((!first || it->second < *first) && pointerAt(it->second) == pointer) first = it->second;
    }
    return first;
  }

  // The place of `name` among the `count` property names of `schema`, `nameAt(place)` each and no
  // two the same, or nothing.
  template <typename NameAt>
  std::optional<std::size_t> findProperty(const void* schema, std::size_t count, NameAt nameAt,
                                          std::string_view name) {
    NamePlaces& places = m_properties[schema];
    if (places.size() != count) {
      places.clear();
      places.reserve(count);
      for (std::size_t place = 0; place < count; ++place) places.emplace(nameAt(place), place);
    }
    const auto found = places.find(name);
    if (found == places.end()) return std::nullopt;
    return found->second;
  }

  // Gathers `name` into the list at `list`, which holds `size` names, those gathered since it was
  // empty: false when it holds `name` already; nothing when the list is not the one gathered last
  // or has changed since. The names are views of the schema text, which outlives the document.
  std::optional<bool> gatherName(const void* list, std::size_t size, std::string_view name);

  // Whether `id` is one of the `count` ids at `ids`, those of the "enum" of `schema`.
  bool enumerates(const void* schema, const std::uint64_t* ids, std::size_t count,
                  std::uint64_t id);

 private:
  // The names and ids come from the schema text and the values: tables of them hash with the
  // process's key.
  using NamePlaces = std::unordered_map<std::string_view, std::size_t, KeyedHash>;

  // Equal pointers have equal token names (their array indexes follow from how they were made).
  static std::uint64_t hashOf(const Pointer& pointer);

  const void* m_document = nullptr;
  const void* m_allocator = nullptr;
  std::size_t m_indexed = 0;
  std::unordered_multimap<std::uint64_t, std::size_t> m_places;
  std::unordered_map<const void*, NamePlaces> m_properties;
  std::unordered_map<const void*, std::unordered_set<std::uint64_t, KeyedHash>> m_enums;
  const void* m_gatheringList = nullptr;
  std::unordered_set<std::string_view, KeyedHash> m_gathered;
};

// Charges the validation under way on the calling thread (PatternBudget) `steps` of work that
// the schema document does beside its validator's states; throws StateBudgetExhausted past its
// budget.
void chargeSchemaWork(std::size_t steps);

// The bytes that a schema document built from `schemaText` takes for the flags of "dependencies",
// at most: it makes a schema of every object of the text, applied or not, and each name of its
// "dependencies" that lists other names gets a flag for each of the schema's property names (those
// of "properties", "required" and "dependencies", each name once). The most size_t holds when it is
// more.
std::size_t dependencyFlagBytes(const Node& schemaText);

// The schema document of one validation or coercion, built from a parsed schema text that must
// outlive it. The ids of its "enum" values and of the values validated with it come from one
// table, in use on the calling thread while it lives: build it and validate with it on one thread,
// and end its validators before it.
class ValidationSchema {
 public:
  explicit ValidationSchema(const Node& schemaText)
      : m_valueIdsInUse(m_valueIds), m_indexInUse(m_index), m_document(schemaText) {}
  ValidationSchema(const ValidationSchema&) = delete;
  ValidationSchema& operator=(const ValidationSchema&) = delete;

  const SchemaDocument& document() const { return m_document; }

 private:
  ValueIds m_valueIds;
  ValueIds::Use m_valueIdsInUse;
  SchemaIndex m_index;
  SchemaIndex::Use m_indexInUse;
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

// Check an integer the validator is given as an int or an int64_t (CheckInt), as an unsigned or a
// uint64_t (CheckUint), and a double against "type", "minimum", "maximum" and "multipleOf"; false,
// with the keyword, when it fails one. Double goes on to the validators beside the value's schema.
template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::CheckInt(Context& context,
                                                                  int64_t i) const;

template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::CheckUint(Context& context,
                                                                   uint64_t u) const;

template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::Double(Context& context, double d) const;

// Chooses the schemas of the member named `str` and marks it present (for "required" and
// "dependencies"); false, with the keyword "additionalProperties", when the schema admits no
// member of that name.
template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::Key(Context& context, const Ch* str,
                                                             SizeType len, bool copy) const;

// Adds `name` to the list `names` of the property names of a schema being built, unless it holds
// it already.
template <>
template <>
void Schema<brenlo::core::json::detail::SchemaDocument>::AddUniqueElement<
    brenlo::core::json::detail::Node, brenlo::core::json::detail::Node>(
    brenlo::core::json::detail::Node& names, const brenlo::core::json::detail::Node& name);

// The place of `name` among the schema's property names; false when it has none of that name.
template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::FindPropertyIndex(
    const ValueType& name, SizeType* outIndex) const;

// Makes the hasher and the validators of the subschemas that a value is checked against beside
// its own schema.
template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::CreateParallelValidator(
    Context& context) const;

// Ends a value: checks the schemas of a member matched by "patternProperties", "enum", "allOf",
// "anyOf", "oneOf" and "not"; false, with the keyword, when it fails one.
template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::EndValue(Context& context) const;

// The regular expression of a pattern's text, or null when `value` is not a string.
template <>
template <>
Schema<brenlo::core::json::detail::SchemaDocument>::RegexType*
Schema<brenlo::core::json::detail::SchemaDocument>::CreatePattern<brenlo::core::json::detail::Node>(
    const brenlo::core::json::detail::Node& value);

// Whether `pattern` matches somewhere in the `length` bytes of `str`.
template <>
bool Schema<brenlo::core::json::detail::SchemaDocument>::IsPatternMatch(const RegexType* pattern,
                                                                        const Ch* str,
                                                                        SizeType length);

}  // namespace rapidjson::internal

namespace rapidjson {

// The schema made for `pointer`, the first one made, or null; through the thread's SchemaIndex
// when it serves this document.
template <>
const GenericSchemaDocument<brenlo::core::json::detail::Node,
                            brenlo::core::json::detail::Allocator>::SchemaType*
GenericSchemaDocument<brenlo::core::json::detail::Node,
                      brenlo::core::json::detail::Allocator>::GetSchema(const PointerType& pointer)
    const;

// Ends the current value: checks it against its schema, and the id of an element of an array with
// "uniqueItems" against the ids of the elements before it; false, with the keyword, on a failure.
template <>
bool brenlo::core::json::detail::SchemaValidator::EndValue();

// Drops the state of the current value, and the ids of its elements where it is an array with
// "uniqueItems".
template <>
void brenlo::core::json::detail::SchemaValidator::PopSchema();

}  // namespace rapidjson
// NOLINTEND(readability-identifier-naming)

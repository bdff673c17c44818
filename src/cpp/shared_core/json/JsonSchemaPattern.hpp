// JsonSchemaPattern.hpp: the regular expressions of JSON schemas ("pattern" and the names of
// "patternProperties"), for the schema check and the schema document of Json.cpp.
//
// A schema's pattern is an ECMA 262 regular expression, and a string matches it when it holds a
// match anywhere (a search, not a match of the whole string). Patterns are compiled with
// Boost.Regex in its Perl syntax, after the places where that syntax reads ECMA 262 text otherwise
// are rewritten (see JsonSchemaPattern.cpp); what Perl adds beyond ECMA 262 (lookbehind, possessive
// repeats, \A and \z, ...) is accepted with its Perl meaning, but for Unicode properties and calls
// of groups. Text is read a code point at a time: "." and a class match one code point of the UTF-8
// text, whatever its length in bytes, and a byte that starts no well-formed UTF-8 sequence counts
// as one character of its own.
//
// The work of a search is bounded twice: Boost.Regex stops a search that visits more states than
// the limit it is given, about the work of the least validation budget; and every search on a
// thread with a PatternBudget in use charges that validation's StateAllocator for the states it
// visits and the characters it steps over. The states it saves to go back to may take the memory
// that budget's bound leaves free (Boost.Regex's own 4 MB without one). Each ends the search with
// StateBudgetExhausted, which names the bound reached. A compiled pattern is immutable and may be
// shared; PatternBudget is per thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace brenlo::core::json::detail {

class StateAllocator;

class SchemaPattern {
 public:
  // The compiled form of `source`, an ECMA 262 pattern in UTF-8, or nothing when it is not one that
  // can be compiled: a syntax error, text that is not UTF-8, a source longer than 64 KiB, groups
  // nested more than Boost.Regex allows (400 levels), a Unicode property ("\p{L}") or a call of a
  // group ("(?R)", "(?1)"). Compiling takes time and memory linear in the source: a counted repeat
  // "a{0,300000}" is kept as a count, never written out.
  static std::optional<SchemaPattern> compile(std::string_view source);

  // Whether the pattern matches somewhere in `text` (UTF-8). Throws StateBudgetExhausted when the
  // search needs more work than Boost.Regex allows one search, or more work or memory than is left
  // of the budget in use on this thread.
  bool search(std::string_view text) const;

 private:
  struct Compiled;
  explicit SchemaPattern(std::shared_ptr<const Compiled> compiled);

  std::shared_ptr<const Compiled> m_compiled;
};

// Whether `source` compiles as a schema pattern.
bool isSchemaPattern(std::string_view source);

// The budget that the searches of the calling thread charge for their work: the StateAllocator of
// the validation under way. Without one in use, only Boost.Regex's own limit holds. The schema
// document charges it for its walks over property names too (chargeSchemaWork).
class PatternBudget {
 public:
  // Makes `allocator` the budget of the calling thread until it ends, then the one before again.
  class Use {
   public:
    explicit Use(StateAllocator& allocator);
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();

   private:
    StateAllocator* m_previous;
  };

  // The budget in use on the calling thread, or null.
  static StateAllocator* current();
};

}  // namespace brenlo::core::json::detail

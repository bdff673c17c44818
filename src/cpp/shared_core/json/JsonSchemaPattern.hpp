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
// StateBudgetExhausted, which names the bound reached. The patterns of a validation are compiled
// once each, into a CompiledPatterns, which charges the same budget for compiling them. A compiled
// pattern is immutable and may be shared; PatternBudget and the CompiledPatterns in use are per
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "shared_core/json/JsonStateAllocator.hpp"

namespace brenlo::core::json::detail {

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

  // The memory the compiled form holds, in bytes.
  std::size_t heldBytes() const;

 private:
  struct Compiled;
  explicit SchemaPattern(std::shared_ptr<const Compiled> compiled);

  std::shared_ptr<const Compiled> m_compiled;
};

// The patterns of one validation, each compiled once: the schema check compiles every pattern a
// validator applies (isSchemaPattern), and the schema document's searches take what it compiled.
// Compiling is charged to the budget in use on the calling thread (PatternBudget), if any: steps
// for its time, and the memory the compiled pattern holds, which stays held in that budget. A
// compiled pattern lives as long as the store. Not thread-safe: one thread uses a store, through a
// Use in scope.
class CompiledPatterns {
 public:
  // Makes `patterns` the store of the calling thread until it ends, then the one before again.
  class Use {
   public:
    explicit Use(CompiledPatterns& patterns);
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();

   private:
    CompiledPatterns* m_previous;
  };

  // The store in use on the calling thread, or null.
  static CompiledPatterns* current();

  CompiledPatterns();
  CompiledPatterns(const CompiledPatterns&) = delete;
  CompiledPatterns& operator=(const CompiledPatterns&) = delete;
  ~CompiledPatterns();

  // The pattern compiled from `source`, compiled the first time it is asked for; null when it does
  // not compile (SchemaPattern::compile). Throws StateBudgetExhausted when compiling it needs more
  // work or memory than is left of the budget in use; the pattern is then not kept.
  const SchemaPattern* find(std::string_view source);

  // What the patterns compiled so far have taken: the steps charged for compiling them, and the
  // memory they hold (their sources too).
  std::size_t compileSteps() const { return m_compileSteps; }
  std::size_t heldBytes() const { return m_heldBytes; }

  // The stop of a compile that isSchemaPattern met, if any: the schema check then went on taking
  // the rest of the patterns for compiled without compiling them.
  const std::optional<StateBudgetExhausted>& checkStop() const { return m_checkStop; }
  void stopChecking(const StateBudgetExhausted& stop) { m_checkStop = stop; }

 private:
  struct Table;

  std::unique_ptr<Table> m_table;
  std::size_t m_compileSteps = 0;
  std::size_t m_heldBytes = 0;
  std::optional<StateBudgetExhausted> m_checkStop;
};

// Whether `source` compiles as a schema pattern. With a store in use on the calling thread, the
// compiled pattern is kept there (CompiledPatterns::find); once a compile goes past the budget in
// use, the store records the stop, and this answers true without compiling.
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

// regex_programs.h: the compiled programs behind a SearchMatcher: the linear-time engine, the
// backtracking engine (JIT-compiled, with a per-thread JIT stack and match data) and plain
// literal sets. Each is immutable after compilation and safe to search from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matching/literal_search.h"
#include "matching/program.h"

namespace zorvid::matching::detail {

// The default budgets of the linear-time engine: the compiled program and its lazy DFA.
inline constexpr std::uint64_t kDefaultRegexSizeLimit = 100ULL << 20;
inline constexpr std::uint64_t kDefaultDfaSizeLimit = 1000ULL << 20;

struct CompileFailure {
  bool too_large = false;  // the program exceeded its size budget
  std::string message;
};

struct LinearSettings {
  bool case_insensitive = false;
  bool dot_matches_newline = false;
  std::uint64_t size_limit = kDefaultRegexSizeLimit;
  std::uint64_t dfa_limit = kDefaultDfaSizeLimit;
  // Compile the reverse program (which finds where a match starts) with the forward one, not
  // at the first match.
  bool reverse_ahead = false;
};

// Compiles `pattern` (already in the linear-time engine's syntax) with the engine.
zorvid_core::Expected<std::unique_ptr<Program>, CompileFailure> compile_linear(
    const std::string& pattern, const LinearSettings& settings);

// The linear-time engine's compiles of one matcher's build. A trial build holds every program
// to a small budget in place of its settings' limits, and notes whether one did not fit: the
// engine gives up on a program as soon as it passes its budget, so that a trial takes
// milliseconds whatever the pattern.
class LinearCompiles {
 public:
  // `trial_budget`: the bytes each program may take in a trial; none for a real build.
  explicit LinearCompiles(std::optional<std::uint64_t> trial_budget)
      : trial_budget_(trial_budget) {}

  zorvid_core::Expected<std::unique_ptr<Program>, CompileFailure> compile(
      const std::string& pattern, LinearSettings settings);
  // Whether a program of the trial did not fit its budget.
  bool over_budget() const { return over_budget_; }

 private:
  std::optional<std::uint64_t> trial_budget_;
  bool over_budget_ = false;
};

struct BacktrackingFailure {
  std::string message;     // the engine's message
  std::size_t offset = 0;  // where in `pattern` the engine stopped
};

// Compiles `pattern` (already in the backtracking engine's syntax, flags included).
zorvid_core::Expected<std::unique_ptr<Program>, BacktrackingFailure> compile_backtracking(
    const std::string& pattern);

// A literal set as a program; `whole_text` makes it match only a text equal to a needle.
// Where the set finds a sentinel the text is searched with `fallback` instead (and with
// `second` should `fallback` fail); without a fallback a sentinel is reported as a match.
std::unique_ptr<Program> make_literal_program(LiteralSet set, bool whole_text,
                                              const Program* fallback = nullptr,
                                              const Program* second = nullptr);

}  // namespace zorvid::matching::detail

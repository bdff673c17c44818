// glob.h: gitignore-style globs compiled once and matched many times, alone or as a set.
// The syntax and matching rules are git's: "*" and "?" never match "/", "**" spans
// directories when it stands between "/" separators or at either end ("a/**/b", "**/x",
// "x/**"), "[...]" classes with ranges, negation by "!" or "^" and POSIX classes such as
// "[[:alpha:]]", a backslash escapes the next character, and an optional switch makes the
// comparison ignore ASCII case. Classes never match "/". Matching is byte-wise.
//
// The file-type table compiles its globs into a GlobSet and tests file names with it; the
// gitignore rule matcher compiles each rule's pattern into a Glob. Compiled values are
// immutable and may be shared between threads; matching allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace zorvid_core {

// A glob that failed to compile: the glob's text and why.
struct GlobError {
  std::string glob;
  std::string reason;
  // "invalid glob `[a`: unclosed character class"
  std::string display() const;
  friend bool operator==(const GlobError&, const GlobError&) = default;
};

struct GlobOptions {
  bool case_insensitive = false;
};

class Glob {
 public:
  // How the set matcher may test this glob without running the general matcher.
  enum class Shape : std::uint8_t {
    Literal,    // no wildcard: the text equals literal()
    Extension,  // "*.ext", ext without "." or "/": no "/" and the last extension is ext
    Suffix,     // "*lit", lit without "/": no "/" before lit at the end
    Prefix,     // "lit*": starts with lit and no "/" after it
    General,
  };

  // Compiles `pattern`. Fails on an unclosed "[", an unknown "[:name:]" class or a trailing
  // lone backslash (git's own matcher never lets such a pattern match anything).
  static Expected<Glob, GlobError> compile(std::string_view pattern, GlobOptions options = {});

  // Whether the whole of `text` matches.
  bool matches(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }
  bool case_insensitive() const { return case_insensitive_; }
  Shape shape() const { return shape_; }
  // For Literal: the text; Extension: the extension without "."; Suffix, Prefix: the fixed
  // part. Lower-cased when the glob ignores case.
  std::string_view literal() const { return fixed_; }
  // Bytes every matching text ends with (lower-cased when the glob ignores case), or empty.
  std::string_view required_suffix() const { return required_suffix_; }

 private:
  enum class Op : std::uint8_t { Literal, Any, Star, DoubleStar, Class };
  struct Token {
    Op op;
    // DoubleStar only: "**/" that may also match no directory at all; the "/" follows as
    // a Literal token of its own.
    bool zero_dirs;
    std::uint32_t offset;  // Literal: into literals_; Class: into classes_
    std::uint32_t length;  // Literal: byte count
  };
  enum class Outcome : std::uint8_t { Match, NoMatch, AbortAll, AbortToDoubleStar };
  struct ByteClass {
    std::uint64_t bits[4];
    bool has(unsigned char c) const { return ((bits[c >> 6] >> (c & 63)) & 1U) != 0; }
  };

  Outcome match_from(std::size_t ti, std::size_t pos, std::string_view text) const;
  // Matches the fixed-width tokens [from, to) at `pos`; the caller ensures they fit.
  bool fixed_match(std::size_t from, std::size_t to, std::string_view text, std::size_t pos) const;
  unsigned char fold(char c) const;
  void classify();

  std::string pattern_;
  std::vector<Token> tokens_;
  std::string literals_;  // lower-cased when case_insensitive_
  std::vector<ByteClass> classes_;
  std::string fixed_;
  std::string required_suffix_;
  std::size_t min_length_ = 0;
  // The fixed-width tokens before the first star and after the last one (the optional "/" of
  // "**/" excluded) are checked in place before any search. When exactly one star lies
  // between them, its kind alone decides what the middle of the text may hold.
  std::uint32_t head_end_ = 0;
  std::uint32_t tail_begin_ = 0;
  std::uint32_t tail_width_ = 0;
  std::uint32_t head_width_ = 0;
  // Search only: the longest literal between the stars (none when ignoring case).
  std::uint32_t inner_offset_ = 0, inner_length_ = 0;
  enum class Middle : std::uint8_t { NoStar, Star, AnyText, DirsOrEmpty, Search };
  Middle middle_ = Middle::NoStar;
  Shape shape_ = Shape::Literal;  // a default Glob matches only the empty text
  bool case_insensitive_ = false;
};

// Many globs matched at once. Literal and extension globs are found by hash lookups, suffix
// and prefix globs by a comparison each, and only the rest run the general matcher (after a
// cheap check of their fixed first and last parts and their minimum length).
class GlobSet {
 public:
  GlobSet() = default;  // holds no glob and matches nothing
  // Index i of the set is globs[i].
  explicit GlobSet(std::vector<Glob> globs);

  std::size_t size() const { return globs_.size(); }
  bool empty() const { return globs_.empty(); }
  const Glob& glob(std::size_t i) const { return globs_[i]; }

  bool is_match(std::string_view text) const;
  // Replaces `out` with the index of every glob that matches, ascending.
  void matches(std::string_view text, std::vector<std::size_t>& out) const;
  std::vector<std::size_t> matches(std::string_view text) const;
  // The highest index that matches: with gitignore rules, the last matching rule decides.
  std::optional<std::size_t> last_match(std::string_view text) const;

 private:
  // Open-addressing map from a key to a run of glob indices in indices_. One table holds
  // exact keys, its twin lower-cased keys probed with a case-folding hash.
  class KeyTable {
   public:
    explicit KeyTable(bool folded) : folded_(folded) {}
    // Keys of a folded table are given lower-cased.
    void insert(std::string_view key, std::uint32_t index);
    // Lays the table out; the index runs are appended to `indices`.
    void finish(std::vector<std::uint32_t>& indices);
    // The highest index stored under `key`, or -1.
    std::int64_t find_last(std::string_view key, const std::vector<std::uint32_t>& indices) const;
    // Appends every index stored under `key`.
    void find_all(std::string_view key, const std::vector<std::uint32_t>& indices,
                  std::vector<std::size_t>& out) const;
    // The ascending run of indices stored under `key`; empty when there is none.
    std::pair<const std::uint32_t*, std::size_t> find_run(
        std::string_view key, const std::vector<std::uint32_t>& indices) const;
    bool empty() const { return slots_.empty(); }

   private:
   private:
    struct Slot {
      std::uint64_t hash = 0;
      std::uint32_t key_offset = 0;
      std::uint32_t key_length = 0;
      std::uint32_t first = 0;  // into indices
      std::uint32_t count = 0;  // 0: empty slot
    };
    const Slot* find_slot(std::string_view key) const;

    std::vector<std::pair<std::string, std::uint32_t>> pending_;  // until finish()
    std::vector<Slot> slots_;
    std::string keys_;
    std::uint64_t mask_ = 0;
    std::uint64_t length_bits_ = 0;  // bit min(length, 63) set for every key length
    bool folded_;
  };

  std::vector<Glob> globs_;
  // Globs that must end with a literal are filed under its last kTailKey bytes (fewer when
  // shorter), so a text only meets the globs whose ending it has.
  static constexpr std::size_t kTailKey = 4;
  template <typename Visit>
  void for_each_tail_run(std::string_view text, Visit&& visit) const;

  KeyTable literal_exact_{false}, literal_folded_{true}, ext_exact_{false}, ext_folded_{true};
  KeyTable tail_exact_{false}, tail_folded_{true};
  std::uint32_t tail_key_lengths_ = 0;  // bit k: some tail key has k bytes
  std::vector<std::uint32_t> indices_;
  std::vector<std::uint32_t> prefix_, general_;  // ascending glob indices
};

}  // namespace zorvid_core

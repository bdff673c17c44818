// filetypes.h: named file types (type name -> file-name globs) and the filter a selection of
// them compiles to. --type and --type-not select and exclude types, --type-add extends the
// table, --type-clear removes entries and --type-list prints it; the search client, the index
// server's "search" request and the command line all start from TypeDefs::builtin().
// The built-in table is built once, thread-safely; TypeDefs values belong to their caller and
// carry no lock; a compiled TypeFilter is immutable and may be shared between threads.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "discovery/glob.h"

namespace zorvid_core {

// Accepts the file names of a selection of types. With no selected and no negated type it
// accepts every path.
class TypeFilter {
 public:
  TypeFilter() = default;

  // Tests the last component of `path` (after the last "/" and then the last "\"): a negated
  // type's match rejects; with no selected types the name is accepted; otherwise the selected
  // types decide.
  bool matches(std::string_view path) const;

  // Whether the filter selects or negates any type.
  bool has_types() const { return selected_.has_value() || negated_.has_value(); }

 private:
  friend class TypeDefs;
  TypeFilter(std::optional<GlobSet> selected, std::optional<GlobSet> negated)
      : selected_(std::move(selected)), negated_(std::move(negated)) {}

  std::optional<GlobSet> selected_;
  std::optional<GlobSet> negated_;
};

// An ordered table from type name to its globs (in insertion order). Every type has at least
// one glob.
class TypeDefs {
 public:
  using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

  // A fresh copy of the built-in table.
  static TypeDefs builtin();

  // Applies one --type-add value: "name:glob" appends the glob to the type (creating it), and
  // "name:include:a,b" appends the current globs of the listed types. On failure the table is
  // unchanged and the error (InvalidInput) reads "invalid --type-add value `{value}`: {why}".
  Result<void> add(std::string_view definition);

  // Removes the type with all its globs; an unknown name changes nothing.
  void clear(std::string_view name);

  // One line per type in name order: "{name}: {globs joined by ", "}\n".
  std::string list_text() const;
  // Writes list_text() to standard output.
  void print_list() const;

  // Compiles the globs of the named types into one set (case-sensitive; "*", "?" and classes
  // never match "/"). No names give no set. Fails (InvalidInput) with "unrecognized file
  // type: {}" or the glob matcher's message.
  Result<std::optional<GlobSet>> compile(std::span<const std::string> names) const;

  // compile(selected), then compile(negated); the first failure is the result.
  Result<TypeFilter> build_filter(std::span<const std::string> selected,
                                  std::span<const std::string> negated) const;

  const Table& table() const { return table_; }

 private:
  Table table_;
};

}  // namespace zorvid_core

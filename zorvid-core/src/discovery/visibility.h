// visibility.h: PathVisibility, the record of the dot-named paths of an indexed tree. The index
// holds hidden files too; this record decides at query time which paths default results leave
// out. The walker fills it, the index metadata and the extra-path file store it, and searches,
// listings and the server ask it whether a path may be shown.
//
// A PathVisibility carries no lock: its owners guard it (the walker with a mutex, the server
// with a reader/writer lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvid_core {

class IgnoreMatcher;

// What record() and apply_ignore_rules() need of a set of ignore rules: whether their standard
// decision on the path (relative to the root, parent directories not consulted) is that a
// negated rule whitelists it.
using WhitelistTest = std::function<bool(std::string_view path, bool is_dir)>;

class PathVisibility {
 public:
  // Path relative to the root ("/"-separated, no leading "/") -> is-directory flag. std::string
  // compares like memcmp, so iteration and JSON output follow byte-wise key order.
  using Map = std::map<std::string, bool, std::less<>>;

  PathVisibility() = default;
  explicit PathVisibility(Map hidden) : hidden_(std::move(hidden)) {}

  // Records one path: a dot-named path is inserted (or its flag replaced) unless `rules` is
  // given and whitelists it; any other path, and a whitelisted one, loses its own entry.
  // Returns true when the map changed. Entries of ancestors and descendants are untouched.
  bool record(std::string_view path, bool is_dir, const WhitelistTest* rules = nullptr);
  // The same with ignore rules: a path whose standard decision (parents not consulted) is
  // whitelisted counts as whitelisted.
  bool record(std::string_view path, bool is_dir, const IgnoreMatcher* rules);

  // Removes every entry that `rules` whitelists, tested with the entry's stored flag.
  void apply_ignore_rules(const WhitelistTest& rules);
  void apply_ignore_rules(const IgnoreMatcher& rules);

  // Whether `path` may be shown in a search of `scope` (empty for the whole tree, else a
  // directory followed by "/"). A path outside the scope (a plain byte-prefix test) is never
  // visible; inside it, with `include_hidden` every path is, else a path is hidden when it or
  // one of its ancestors below the scope is recorded.
  bool is_visible(std::string_view path, std::string_view scope, bool include_hidden) const;

  const Map& hidden() const { return hidden_; }
  bool empty() const { return hidden_.empty(); }
  std::size_t size() const { return hidden_.size(); }

  // The JSON value {"hidden":{path:flag,...}}; the enclosing document chooses its indentation.
  nlohmann::ordered_json to_json() const;
  // The compact text form, as stored in the extra-path file.
  std::string to_compact_json() const;

  // Reads the JSON text of one PathVisibility strictly: a missing or duplicated "hidden" is an
  // error, as is any type other than an object (or the one-element array form). Fails with a
  // Json error whose text says what was wrong.
  static Result<PathVisibility> parse_json(std::string_view text);

  // Reads an already parsed value. A parsed tree has lost duplicate members, so callers that
  // must refuse a second "hidden" feed SAX events to a SaxReader instead.
  static Result<PathVisibility> from_json(const nlohmann::json& value);

  class SaxReader;

  friend bool operator==(const PathVisibility&, const PathVisibility&) = default;

 private:
  Map hidden_;
};

// Reads a PathVisibility from the SAX events of its JSON value, so that a reader of an
// enclosing document can hand over the events of one member and still see duplicate keys.
// Feed the events of exactly one value; every call returns false once an error was found
// (error() then says which). After the value's last event, done() is true and take() yields
// the result. Not thread-safe.
class PathVisibility::SaxReader {
 public:
  SaxReader();
  ~SaxReader();
  SaxReader(SaxReader&&) noexcept;
  SaxReader& operator=(SaxReader&&) noexcept;

  bool null();
  bool boolean(bool value);
  bool number_integer(std::int64_t value);
  bool number_unsigned(std::uint64_t value);
  bool number_float(double value, const std::string& text);
  bool string(std::string& value);
  bool start_object(std::size_t elements);
  bool key(std::string& value);
  bool end_object();
  bool start_array(std::size_t elements);
  bool end_array();

  bool done() const;
  const std::optional<std::string>& error() const;
  // The value read; a Json error when reading failed or the value is incomplete.
  Result<PathVisibility> take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zorvid_core

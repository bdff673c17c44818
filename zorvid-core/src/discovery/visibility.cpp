/*
 * Keeps a map of dot-named paths, answers visibility queries from it and converts it to and from
 * JSON. record() and apply_ignore_rules() change entries by exact path, and is_visible() makes up
 * for that by looking up a path's ancestors at query time. Both JSON readers drive one state
 * machine, SaxReader::State: parse_json() passes on parser events as they arrive, while
 * from_json() walks a finished tree and produces the same kind of events. An event that returns
 * false ends the feeding, and take() then yields either the error or the finished map.
 */
#include "discovery/visibility.h"

#include <charconv>
#include <vector>

#include "discovery/gitignore.h"

namespace zorvid_core {

namespace {

// The last component of `path` as a path library names it: trailing "/" and "." components
// do not count, and a path ending in ".." (or consisting of "." alone) has no name.
std::optional<std::string_view> file_name(std::string_view path) {
  // Rounds repeat until neither case applies, so mixed endings collapse: "a/.b/./" becomes
  // "a/.b/.", then "a/.b/", then "a/.b", whose name is ".b".
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || (path.size() >= 2 && path.substr(path.size() - 2) == "/.")) {
      // Drops just the dot and leaves the slash before it to the next round. Asking for "/." keeps
      // a name such as "a." whole.
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A returned name is never empty, so record() can read its first character without a check.
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

std::string quote_json(const std::string& s) {
  // With nlohmann's default strict handler dump() throws on bytes that are not valid UTF-8;
  // replace writes U+FFFD for them, so building an error text cannot fail on the input it
  // describes.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr const char* kExpectedStruct = "struct PathVisibility";

std::string invalid_type(const std::string& what, const char* expected) {
  return "invalid type: " + what + ", expected " + expected;
}

std::string invalid_length(std::size_t n) {
  return "invalid length " + std::to_string(n) + ", expected " + kExpectedStruct +
         " with 1 element";
}

// Strips nlohmann's "[json.exception.parse_error.101] " tag; the rest says what and where.
std::string parse_error_text(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    std::size_t close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

}  // namespace

// The change report compares flags: recording "a/.git" as a directory twice gives true, then
// false, and recording it as a file afterwards gives true again.
bool PathVisibility::record(std::string_view path, bool is_dir, const WhitelistTest* rules) {
  if (path.empty()) return false;
  std::optional<std::string_view> name = file_name(path);
  bool dot_named = name && name->front() == '.';
  // `*rules` asks whether the std::function holds a target, since calling an empty one throws
  // std::bad_function_call. A null pointer and an empty function both mean that nothing is
  // whitelisted.
  if (dot_named && !(rules != nullptr && *rules && (*rules)(path, is_dir))) {
    // The key is the path exactly as passed, so "src/.cache/" and "src/.cache" are separate
    // entries. The map's transparent comparator allows the lookup without building a std::string.
    auto it = hidden_.find(path);
    if (it == hidden_.end()) {
      hidden_.emplace(std::string(path), is_dir);
      return true;
    }
    if (it->second == is_dir) return false;
    it->second = is_dir;
    return true;
  }
  // Reached by plain names, paths without a name and whitelisted dot-names. Erasing here drops an
  // entry left from an earlier call, for instance one made before a rule whitelisted the path.
  auto it = hidden_.find(path);
  if (it == hidden_.end()) return false;
  hidden_.erase(it);
  return true;
}

namespace {

// The returned function refers to `rules` without owning it, so the matcher must outlive it. Both
// callers below use it up before they return.
WhitelistTest whitelist_test(const IgnoreMatcher& rules) {
  return [&rules](std::string_view path, bool is_dir) {
    return rules.standard_decision(path, is_dir, /*check_parents=*/false) ==
           IgnoreDecision::Whitelisted;
  };
}

}  // namespace

bool PathVisibility::record(std::string_view path, bool is_dir, const IgnoreMatcher* rules) {
  // The cast selects the overload above; a bare nullptr would fit both pointer parameters and be
  // ambiguous.
  if (rules == nullptr) return record(path, is_dir, static_cast<const WhitelistTest*>(nullptr));
  const WhitelistTest test = whitelist_test(*rules);
  return record(path, is_dir, &test);
}

void PathVisibility::apply_ignore_rules(const IgnoreMatcher& rules) {
  apply_ignore_rules(whitelist_test(rules));
}

void PathVisibility::apply_ignore_rules(const WhitelistTest& rules) {
  // An empty function stands for no rules, and calling it in the loop would throw.
  if (!rules) return;
  for (auto it = hidden_.begin(); it != hidden_.end();) {
    if (rules(it->first, it->second)) {
      // erase() returns the iterator after the removed entry, which is why the loop header has no
      // increment.
      it = hidden_.erase(it);
    } else {
      ++it;
    }
  }
}

bool PathVisibility::is_visible(std::string_view path, std::string_view scope,
                                bool include_hidden) const {
  // Tested before `include_hidden`, so asking for hidden paths does not widen the scope.
  if (path.size() < scope.size() || path.substr(0, scope.size()) != scope) return false;
  if (include_hidden) return true;
  if (hidden_.empty()) return true;
  // Starting at the end of the scope leaves the scope's own directories out of the test: with
  // ".cache" recorded, ".cache/list.txt" is visible in scope ".cache/" but not in the empty scope.
  // For a scope without its slash, such as "src", the first slash found is the one right after it,
  // so "src" itself is looked up.
  for (std::size_t pos = path.find('/', scope.size()); pos != std::string_view::npos;
       pos = path.find('/', pos + 1)) {
    // For "a/.b/c" and an empty scope this looks up "a" and "a/.b"; the full path follows after
    // the loop.
    if (hidden_.find(path.substr(0, pos)) != hidden_.end()) return false;
  }
  return hidden_.find(path) == hidden_.end();
}

nlohmann::ordered_json PathVisibility::to_json() const {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [path, is_dir] : hidden_) map[path] = is_dir;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["hidden"] = std::move(map);
  return out;
}

std::string PathVisibility::to_compact_json() const {
  // File names need not be valid UTF-8. Invalid bytes are written as U+FFFD, where the default
  // handler would throw.
  return to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reader is a small state machine over the events of one value: the object form with its
// "hidden" member (other members skipped whole), or the positional form [map].
struct PathVisibility::SaxReader::State {
  // The object form runs Start, ObjectKey, HiddenValue, then MapKey and MapValue in turn for the
  // entries, ObjectKey again and Done. The positional form goes from Start straight to HiddenValue
  // and leaves the map for ArrayEnd. Skip is entered from ObjectKey or ArrayEnd and returns to the
  // same one.
  enum class Phase {
    Start,
    ObjectKey,    // inside the top object, expecting a key or its end
    HiddenValue,  // after "hidden" (or "[" of the positional form), expecting the map
    MapKey,       // inside the map, expecting a key or its end
    MapValue,     // expecting the flag of the key just read
    Skip,         // skipping the value of an unknown member, or surplus array elements
    ArrayEnd,     // positional form after its map, expecting "]"
    Done,
    Failed,
  };
  Phase phase = Phase::Start;
  bool positional = false;
  bool seen_hidden = false;
  // Containers currently open inside the skipped value; zero means that its first event is still
  // to come.
  std::size_t skip_depth = 0;
  std::size_t surplus = 0;  // array elements after the first one
  std::string key;
  Map map;
  std::optional<std::string> error;

  // Returns false so that handlers can return its result directly. Callers must stop feeding then,
  // because a further event would replace the error text.
  bool fail(std::string text) {
    phase = Phase::Failed;
    error = std::move(text);
    return false;
  }

  void map_done() {
    seen_hidden = true;
    phase = positional ? Phase::ArrayEnd : Phase::ObjectKey;
  }

  // A scalar (no nesting) event described as `what`.
  bool scalar(const std::string& what, std::optional<bool> flag) {
    // `flag` has a value for boolean events alone, and `what` is used just for error texts.
    switch (phase) {
      case Phase::Start:
        return fail(invalid_type(what, kExpectedStruct));
      case Phase::HiddenValue:
        return fail(invalid_type(what, "a map"));
      case Phase::MapValue:
        if (!flag) return fail(invalid_type(what, "a boolean"));
        // Assignment lets a path repeated inside the map take its last flag; a repeated "hidden"
        // member, by contrast, is refused in on_key().
        map[key] = *flag;
        phase = Phase::MapKey;
        return true;
      case Phase::Skip:
        // At depth zero the scalar is the whole skipped value. Deeper down it is one part of it,
        // and close() ends the skip.
        if (skip_depth == 0) end_skipped_value();
        return true;
      case Phase::ArrayEnd:
        ++surplus;
        skip_depth = 0;
        phase = Phase::Skip;
        end_skipped_value();
        return true;
      default:
        return fail("unexpected " + what);
    }
  }

  void end_skipped_value() { phase = positional ? Phase::ArrayEnd : Phase::ObjectKey; }

  bool open(bool is_object) {
    switch (phase) {
      case Phase::Start:
        if (is_object) {
          phase = Phase::ObjectKey;
        } else {
          positional = true;
          phase = Phase::HiddenValue;
        }
        return true;
      case Phase::HiddenValue:
        // Holds for both forms: {"hidden":[]} and [[]] fail with the same text.
        if (!is_object) return fail(invalid_type("sequence", "a map"));
        phase = Phase::MapKey;
        return true;
      case Phase::MapValue:
        return fail(invalid_type(is_object ? "map" : "sequence", "a boolean"));
      case Phase::Skip:
        ++skip_depth;
        return true;
      case Phase::ArrayEnd:
        ++surplus;
        // The container just opened is itself the surplus element, so the depth starts at one. An
        // unknown member starts at zero instead, as its key comes before its value.
        skip_depth = 1;
        phase = Phase::Skip;
        return true;
      default:
        return fail("unexpected start of a nested value");
    }
  }

  bool close(bool is_object) {
    switch (phase) {
      case Phase::ObjectKey:
        if (!seen_hidden) return fail("missing field `hidden`");
        phase = Phase::Done;
        return true;
      case Phase::MapKey:
        map_done();
        return true;
      case Phase::HiddenValue:
        // "]" right after "[": the positional form without its element.
        if (positional && !is_object) return fail(invalid_length(0));
        return fail("unexpected end of a value");
      case Phase::Skip:
        if (skip_depth > 0 && --skip_depth == 0) end_skipped_value();
        return true;
      case Phase::ArrayEnd:
        // Reported at the closing bracket, when the full count is known: "[{},{}]" has one surplus
        // element and gives length 2.
        if (surplus > 0) return fail(invalid_length(1 + surplus));
        phase = Phase::Done;
        return true;
      default:
        return fail("unexpected end of a value");
    }
  }

  bool on_key(std::string& k) {
    switch (phase) {
      case Phase::ObjectKey:
        if (k == "hidden") {
          if (seen_hidden) return fail("duplicate field `hidden`");
          phase = Phase::HiddenValue;
        } else {
          skip_depth = 0;
          phase = Phase::Skip;
        }
        return true;
      case Phase::MapKey:
        key = std::move(k);
        phase = Phase::MapValue;
        return true;
      case Phase::Skip:
        // Keys inside a skipped value have no meaning here, so the inner "hidden" of
        // {"other":{"hidden":2}} neither counts nor clashes.
        return true;
      default:
        return fail("unexpected object key");
    }
  }
};

PathVisibility::SaxReader::SaxReader() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to destroy it. A moved-from reader
// holds a null state and may just be destroyed or assigned to.
PathVisibility::SaxReader::~SaxReader() = default;
PathVisibility::SaxReader::SaxReader(SaxReader&&) noexcept = default;
PathVisibility::SaxReader& PathVisibility::SaxReader::operator=(SaxReader&&) noexcept = default;

bool PathVisibility::SaxReader::null() { return state_->scalar("null", std::nullopt); }
bool PathVisibility::SaxReader::boolean(bool value) {
  return state_->scalar(std::string("boolean `") + (value ? "true" : "false") + "`", value);
}
bool PathVisibility::SaxReader::number_integer(std::int64_t value) {
  return state_->scalar("integer `" + std::to_string(value) + "`", std::nullopt);
}
bool PathVisibility::SaxReader::number_unsigned(std::uint64_t value) {
  return state_->scalar("integer `" + std::to_string(value) + "`", std::nullopt);
}
// The number's text is used, not the double, so that a parse error shows the number as it was
// written.
bool PathVisibility::SaxReader::number_float(double /*value*/, const std::string& text) {
  return state_->scalar("floating point `" + text + "`", std::nullopt);
}
bool PathVisibility::SaxReader::string(std::string& value) {
  return state_->scalar("string " + quote_json(value), std::nullopt);
}
bool PathVisibility::SaxReader::start_object(std::size_t) { return state_->open(true); }
bool PathVisibility::SaxReader::key(std::string& value) { return state_->on_key(value); }
bool PathVisibility::SaxReader::end_object() { return state_->close(true); }
bool PathVisibility::SaxReader::start_array(std::size_t) { return state_->open(false); }
bool PathVisibility::SaxReader::end_array() { return state_->close(false); }

bool PathVisibility::SaxReader::done() const { return state_->phase == State::Phase::Done; }

const std::optional<std::string>& PathVisibility::SaxReader::error() const { return state_->error; }

// Moves the map out, so call it once per value read.
Result<PathVisibility> PathVisibility::SaxReader::take() {
  if (state_->error) return unexpected(Error::json(*state_->error));
  if (!done()) return unexpected(Error::json("incomplete PathVisibility value"));
  return PathVisibility(std::move(state_->map));
}

namespace {

// Forwards nlohmann's SAX events to a SaxReader and keeps the parser's own error text.
class SaxAdapter : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit SaxAdapter(PathVisibility::SaxReader& reader) : reader_(reader) {}
  bool null() override { return reader_.null(); }
  bool boolean(bool v) override { return reader_.boolean(v); }
  bool number_integer(number_integer_t v) override { return reader_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return reader_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override {
    return reader_.number_float(v, s);
  }
  bool string(string_t& v) override { return reader_.string(v); }
  // Part of the json_sax interface, though JSON text does not produce binary values.
  bool binary(binary_t&) override {
    parse_error_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t n) override { return reader_.start_object(n); }
  bool key(string_t& v) override { return reader_.key(v); }
  bool end_object() override { return reader_.end_object(); }
  bool start_array(std::size_t n) override { return reader_.start_array(n); }
  bool end_array() override { return reader_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    parse_error_ = parse_error_text(e.what());
    return false;
  }
  const std::optional<std::string>& parse_error_message() const { return parse_error_; }

 private:
  PathVisibility::SaxReader& reader_;
  std::optional<std::string> parse_error_;
};

// Replays a parsed value as SAX events.
bool replay(const nlohmann::json& value, PathVisibility::SaxReader& reader) {
  // Members come in the tree's sorted key order, so the error reported can differ from that of
  // parse_json(): for {"hidden":{"b":1,"a":"x"}} this path complains about the string, the text
  // parser about the integer.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return reader.null();
    case nlohmann::json::value_t::boolean:
      return reader.boolean(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return reader.number_integer(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return reader.number_unsigned(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return reader.number_float(value.get<double>(), value.dump());
    case nlohmann::json::value_t::string: {
      std::string s = value.get<std::string>();
      return reader.string(s);
    }
    case nlohmann::json::value_t::object: {
      if (!reader.start_object(value.size())) return false;
      for (const auto& [k, v] : value.items()) {
        // key() takes a mutable string and may move from it, so it gets a copy.
        std::string key = k;
        if (!reader.key(key) || !replay(v, reader)) return false;
      }
      return reader.end_object();
    }
    case nlohmann::json::value_t::array: {
      if (!reader.start_array(value.size())) return false;
      for (const auto& v : value) {
        if (!replay(v, reader)) return false;
      }
      return reader.end_array();
    }
    // Binary and discarded values count as null, which the reader refuses unless it is skipping.
    default:
      return reader.null();
  }
}

}  // namespace

Result<PathVisibility> PathVisibility::parse_json(std::string_view text) {
  SaxReader reader;
  SaxAdapter adapter(reader);
  // The last two arguments make text after the value an error and disallow comments.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &adapter,
                                      nlohmann::json::input_format_t::json, true, false);
  // When the reader refuses an event its own text wins. The parser's text is needed even if the
  // reader is done, as with trailing text after a complete value, because take() would then
  // succeed.
  if (!ok && !reader.error() && adapter.parse_error_message()) {
    return unexpected(Error::json(*adapter.parse_error_message()));
  }
  return reader.take();
}

Result<PathVisibility> PathVisibility::from_json(const nlohmann::json& value) {
  SaxReader reader;
  // The result can be ignored, since take() reports a failure or an unfinished value itself.
  replay(value, reader);
  return reader.take();
}

}  // namespace zorvid_core

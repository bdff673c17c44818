#include "serve_protocol/search_params.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace zorvid::serve {

using nlohmann::json;

namespace {

bool bool_param(const json& params, const char* key, bool fallback) {
  if (!params.is_object()) return fallback;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::optional<std::string> string_param(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The strings of an array member; other elements (and other types) are skipped.
std::vector<std::string> strings_param(const json& params, const char* key) {
  std::vector<std::string> out;
  if (!params.is_object()) return out;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_array()) return out;
  for (const json& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

search::SearchSwitches SearchParams::switches() const {
  search::SearchSwitches s;
  s.case_insensitive = case_insensitive;
  s.fixed_strings = fixed_string;
  s.word_regexp = word_boundary;
  s.line_regexp = line_regexp;
  s.multiline = multiline;
  s.multiline_dotall = multiline_dotall;
  s.no_unicode = no_unicode;
  s.engine = engine;
  s.regex_size_limit = regex_size_limit;
  s.dfa_size_limit = dfa_size_limit;
  s.max_count = files_only && !stats ? std::optional<std::uint64_t>(1) : max_count;
  s.replace = replace;
  s.before_context = before_context;
  s.after_context = after_context;
  s.invert_match = invert_match;
  s.only_matching = only_matching;
  s.passthru = passthru;
  s.stop_on_nonmatch = stop_on_nonmatch;
  s.vimgrep = vimgrep;
  s.detail = detail || stats;
  return s;
}

RowSettings SearchParams::row_settings() const {
  RowSettings settings;
  settings.match = search::match_options(switches());
  settings.files_only = files_only;
  settings.text = text;
  settings.binary_lines = binary_lines;
  settings.detail = detail;
  settings.positions = positions;
  settings.stats = stats;
  settings.searched_bytes = searched_bytes;
  return settings;
}

namespace {

// The members read before the matcher is built, with the faults found among them.
std::optional<std::string> read_members(const json& params, SearchParams& p) {
  p.patterns.push_back(string_param(params, "pattern").value_or(""));
  for (std::string& extra : strings_param(params, "extra_patterns"))
    p.patterns.push_back(std::move(extra));
  p.case_insensitive = bool_param(params, "case_insensitive", false);
  p.fixed_string = bool_param(params, "fixed_string", false);
  p.word_boundary = bool_param(params, "word_boundary", false);
  p.max_count = unsigned_param(params, "max_count");
  auto globs =
      search::GlobFilter::create(strings_param(params, "glob"), strings_param(params, "iglob"),
                                 bool_param(params, "glob_case_insensitive", false));
  if (!globs) return globs.error().message();
  p.globs = std::move(*globs);

  auto types = search::build_type_filter(
      strings_param(params, "type_add"), strings_param(params, "type_clear"),
      strings_param(params, "types"), strings_param(params, "types_not"));
  if (!types) return types.error().message();
  p.types = std::move(*types);

  p.invert_match = bool_param(params, "invert_match", false);
  p.only_matching = bool_param(params, "only_matching", false);
  p.after_context = unsigned_param(params, "after_context").value_or(0);
  p.before_context = unsigned_param(params, "before_context").value_or(0);
  p.multiline = bool_param(params, "multiline", false);
  p.multiline_dotall = bool_param(params, "multiline_dotall", false);
  p.files_only = bool_param(params, "files_only", false);
  p.text = bool_param(params, "text", false);
  p.binary_lines = bool_param(params, "binary_lines", false);
  p.max_filesize = unsigned_param(params, "max_filesize");
  p.line_regexp = bool_param(params, "line_regexp", false);
  p.no_unicode = bool_param(params, "no_unicode", false);
  // A value that is not a string is the default engine; a string must name an engine.
  if (auto text = string_param(params, "engine")) {
    const auto parsed = matching::parse_engine(*text);
    if (!parsed) return std::string("unrecognized regex engine");
    p.engine = *parsed;
  }

  p.regex_size_limit = unsigned_param(params, "regex_size_limit");
  p.dfa_size_limit = unsigned_param(params, "dfa_size_limit");
  p.replace = string_param(params, "replace");
  p.passthru = bool_param(params, "passthru", false);
  p.stop_on_nonmatch = bool_param(params, "stop_on_nonmatch", false);
  p.vimgrep = bool_param(params, "vimgrep", false);
  p.detail = bool_param(params, "detail", true);
  p.positions = bool_param(params, "positions", true);
  if (auto text = string_param(params, "encoding")) {
    auto parsed = zorvid_core::parse_encoding(*text);
    if (!parsed) return parsed.error().display();
    p.encoding = *parsed;
  }
  return std::nullopt;
}

// A matcher slow to build takes up to hundreds of MiB in pieces, which the allocator keeps
// once they are freed, scattered over the arenas of the threads that built and searched with
// it, for the rest of the process's life: they go back to the system.
void give_back_freed_memory() { ::malloc_trim(0); }

// The matcher's switches are all read by now ("stats" only shapes the per-file matching). The
// trial build that weighs the matcher takes milliseconds; in a quick parse a matcher that is
// slow to build is left before it is built.
std::variant<std::monostate, std::string, SlowToCompile> build_matcher(SearchParams& p,
                                                                       bool quick_only) {
  matching::MatcherOptions options = search::matcher_options(p.switches());
  options.compile_ahead = true;
  auto cost = matching::weigh_search_matcher(p.patterns, options);
  if (!cost) return cost.error().message();
  if (quick_only && *cost == matching::CompileCost::Large) return SlowToCompile{};
  auto matcher = matching::build_search_matcher(p.patterns, options);
  if (!matcher) {
    if (*cost == matching::CompileCost::Large) give_back_freed_memory();
    return matcher.error().message();
  }
  p.matcher = std::move(*matcher);
  p.matcher_cost = *cost;
  return std::monostate{};
}

// The members read after the matcher is built: the plan made with it, and the scope.
std::optional<std::string> read_plan_and_scope(const json& params, SearchParams& p) {
  // An explicit encoding decodes every file before matching, and an inverted search matches
  // files without the patterns' trigrams: the index cannot narrow either.
  if (p.encoding.kind() == zorvid_core::EncodingMode::Kind::Auto && !p.invert_match) {
    auto plan = search::pattern_plan(p.patterns, p.fixed_string, p.case_insensitive, *p.matcher);
    if (!plan) return plan.error().message();
    p.plan = std::move(*plan);
  }

  auto scope = SearchScope::parse(params);
  if (auto* message = std::get_if<std::string>(&scope)) return std::move(*message);
  p.scope = std::move(std::get<SearchScope>(scope));
  p.stats = bool_param(params, "stats", false);
  p.searched_bytes = bool_param(params, "searched_bytes", false);
  return std::nullopt;
}

std::variant<SearchParams, std::string, SlowToCompile> parse_params(const json& params,
                                                                    bool quick_only) {
  SearchParams p;
  if (auto fault = read_members(params, p)) return std::move(*fault);
  auto built = build_matcher(p, quick_only);
  if (auto* message = std::get_if<std::string>(&built)) return std::move(*message);
  if (std::holds_alternative<SlowToCompile>(built)) return SlowToCompile{};
  if (auto fault = read_plan_and_scope(params, p)) {
    if (p.matcher_cost == matching::CompileCost::Large) {
      p.matcher.reset();
      give_back_freed_memory();
    }
    return std::move(*fault);
  }
  return p;
}

}  // namespace

std::variant<SearchParams, std::string> parse_search_params(const json& params) {
  auto parsed = parse_params(params, false);
  if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);
  return std::move(std::get<SearchParams>(parsed));
}

std::variant<SearchParams, std::string, SlowToCompile> parse_search_params_if_quick(
    const json& params) {
  return parse_params(params, true);
}

namespace {

// The value of a search whose matcher is slow to build, never kept: the last of its holders
// frees it and gives what it held back to the system.
std::shared_ptr<const SearchParams> shared_for_one_search(SearchParams& built) {
  return std::shared_ptr<const SearchParams>(new SearchParams(std::move(built)),
                                             [](const SearchParams* done) {
                                               delete done;
                                               give_back_freed_memory();
                                             });
}

}  // namespace

SearchParamsCache& SearchParamsCache::shared() {
  static SearchParamsCache* const cache = new SearchParamsCache;
  return *cache;
}

ParsedSearch SearchParamsCache::parse(const json& params) { return *parse_or_leave(params, false); }

std::optional<ParsedSearch> SearchParamsCache::parse_if_quick(const json& params) {
  return parse_or_leave(params, true);
}

std::optional<ParsedSearch> SearchParamsCache::parse_or_leave(const json& params, bool quick_only) {
  // The key is the params' exact text: a text that cannot be written exactly (a string that
  // is not UTF-8) is never kept, since two such params could write alike.
  std::string key;
  try {
    key = params.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    key.clear();
  }
  const bool keep = !key.empty() && key.size() <= kMaxKeyBytes;
  if (keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
      if (at->first != key) continue;
      entries_.splice(entries_.begin(), entries_, at);
      return entries_.front().second;
    }
  }
  // Parsed outside the lock: a long compile holds up no other request.
  auto parsed = parse_params(params, quick_only);
  if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);
  if (std::holds_alternative<SlowToCompile>(parsed)) return std::nullopt;
  SearchParams& built = std::get<SearchParams>(parsed);
  if (built.matcher_cost == matching::CompileCost::Large) return shared_for_one_search(built);
  auto value = std::make_shared<const SearchParams>(std::move(built));
  if (keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool present = std::any_of(entries_.begin(), entries_.end(),
                                     [&key](const auto& entry) { return entry.first == key; });
    if (!present) {
      entries_.emplace_front(std::move(key), value);
      if (entries_.size() > kEntries) entries_.pop_back();
    }
  }
  return value;
}

}  // namespace zorvid::serve

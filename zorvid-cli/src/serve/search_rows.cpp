/*
 * Searches one decoded file and turns its hits into JSON rows. search_decoded_file adjusts the
 * match options, looks for a NUL byte, runs the matcher, then either stops at a summary row or
 * walks the lines through collect_match_rows. Offsets found in the decoded text pass through the
 * file's fixups, so rows report positions in the source file.
 */
#include "serve/search_rows.h"

#include <cstring>

#include "searcher/search_file.h"

namespace zorvid::serve {

using nlohmann::json;

void collect_match_rows(const matching::LineRow& row, const std::string& path,
                        const zorvid_core::LossyFixups& fixups, const RowSettings& settings,
                        std::vector<json>& rows) {
  json out = json::object();
  out["content"] = std::string(row.text);
  out["file"] = path;
  out["line"] = row.line_number;
  if (row.kind == matching::LineRow::Kind::Match) {
    // Match rows need columns and offset mapped together; a context row has no match, so below
    // only its line start is mapped.
    const search::SourcePositions source = search::to_source_positions(
        row.columns, row.column_shifts, row.offset, row.offset_shift, row.line_offset, fixups);
    if (settings.detail) {
      json spans = json::array();
      for (const matching::Span& s : row.spans) spans.push_back(json::array({s.start, s.end}));
      out["spans"] = std::move(spans);
      out["columns"] = source.columns;
    }
    if (settings.positions) {
      out["offset"] = source.offset;
      out["term"] = row.term_len;
    }
    out["type"] = "match";
  } else {
    if (settings.positions) {
      out["offset"] = static_cast<std::uint64_t>(fixups.to_source_offset(row.line_offset));
      out["term"] = row.term_len;
    }
    out["type"] = "context";
  }
  rows.push_back(std::move(out));
}

std::variant<FileSearchResult, std::string> search_decoded_file(
    const std::string& path, const DecodedFile& file, const matching::SearchMatcher& matcher,
    const RowSettings& settings) {
  matching::MatchOptions options = settings.match;
  // One match proves that the file belongs in the list, but counts need the search to go on.
  if (settings.files_only && !settings.stats) options.max_count = 1;
  options.detail = settings.detail || settings.stats;

  std::optional<std::uint64_t> nul_offset;
  if (!settings.text) {
    // Only the first NUL counts: in "ab\0c" it is at 2 in the decoded text, which is then mapped
    // to a source offset.
    if (const void* nul = std::memchr(file.text.data(), '\0', file.text.size())) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - file.text.data());
      nul_offset = file.fixups.to_source_offset(at);
    }
  }
  auto found = matching::FileMatches::find(file.text, matcher, options);
  if (!found) return found.error().message();
  FileSearchResult result;
  // A file without hits yields neither rows nor stats, even if it holds a NUL.
  if (found->hits.empty()) return result;
  if (settings.stats) result.stats = FileMatchStats{path, found->match_count, found->matched_lines};
  if (nul_offset) {
    result.rows.push_back(json{{"file", path},
                               {"lines", found->matched_lines},
                               {"offset", *nul_offset},
                               {"type", "binary"}});
    // Without binary_lines the summary row stands for all matching lines; with it, the line rows
    // follow, except when only files and counts are wanted.
    if (!settings.binary_lines || (settings.files_only && settings.stats)) return result;
  } else if (settings.files_only && settings.stats) {
    result.rows.push_back(json{{"file", path}, {"type", "match"}});
    return result;
  }
  auto walked =
      found->for_each(options, matcher, [&](const matching::LineRow& row) -> AppResult<void> {
        collect_match_rows(row, path, file.fixups, settings, result.rows);
        return {};
      });
  // A failure part way through returns the message alone, so rows already collected are dropped.
  if (!walked) return walked.error().message();
  return result;
}

}  // namespace zorvid::serve

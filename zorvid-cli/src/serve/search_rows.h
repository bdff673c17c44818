// search_rows.h: the per-file part of a server search: one decoded file searched with the
// request's matcher and settings, turned into result rows (match, context, binary and
// file-only rows, keys in byte order) and optional per-file counts. Runs on the data-parallel
// pool, one file per task; touches no shared state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "matching/file_matches.h"
#include "matching/matching.h"
#include "serve/server_state.h"

namespace zorvid::serve {

// The request settings that shape the rows.
struct RowSettings {
  matching::MatchOptions match;  // as the request gives them (max count, context, ...)
  bool files_only = false;
  bool text = false;
  bool binary_lines = false;
  bool detail = true;
  bool positions = true;
  bool stats = false;
};

struct FileMatchStats {
  std::string file;
  std::uint64_t matches = 0;
  std::uint64_t matched_lines = 0;
};

struct FileSearchResult {
  std::vector<nlohmann::json> rows;
  std::optional<FileMatchStats> stats;
};

// The rows and counts of one file, or the text of the failure that ends the whole search.
std::variant<FileSearchResult, std::string> search_decoded_file(
    const std::string& path, const DecodedFile& file, const matching::SearchMatcher& matcher,
    const RowSettings& settings);

// The row of one match or context line, appended to `rows`.
void collect_match_rows(const matching::LineRow& row, const std::string& path,
                        const zorvid_core::LossyFixups& fixups, const RowSettings& settings,
                        std::vector<nlohmann::json>& rows);

}  // namespace zorvid::serve

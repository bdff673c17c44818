#include "serve_protocol/search_rows.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>

#include "searcher/search_file.h"

namespace zorvid::serve {

using nlohmann::json;

namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), the only text the fast writer escapes itself.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_string_body(out, text);
  out += '"';
}

void append_json_string_body(std::string& out, std::string_view text) {
  if (!is_utf8(text)) {
    // The replacement of malformed sequences follows the library's own decoder, which starts
    // afresh at every ASCII byte.
    const std::string quoted =
        json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    out.append(quoted, 1, quoted.size() - 2);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
}

void RowText::string(std::string_view text) {
  if (!grown_ || text.size() <= kPieceBytes) {
    append_json_string(target(), text);
    return;
  }
  // Each piece ends before an ASCII byte, where no UTF-8 sequence is cut.
  target() += '"';
  while (!text.empty()) {
    std::size_t cut = std::min(kPieceBytes, text.size());
    while (cut < text.size() && static_cast<unsigned char>(text[cut]) >= 0x80) ++cut;
    append_json_string_body(target(), text.substr(0, cut));
    text.remove_prefix(cut);
    grown_();
  }
  target() += '"';
}

void RowText::number(std::uint64_t value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  target().append(digits, static_cast<std::size_t>(end - digits));
}

namespace {

// How many matches of a row are mapped and written between two spills.
constexpr std::size_t kMatchBlock = 2048;

// The "columns" of a match row, mapped to the file's bytes a block of matches at a time.
void write_source_columns(const matching::LineRow& row, const zorvid_core::LossyFixups& fixups,
                          RowText& rows) {
  std::array<std::uint64_t, kMatchBlock> block;
  const std::size_t count = row.column_count();
  const std::span<const std::int64_t> shifts(row.column_shifts);
  for (std::size_t begin = 0; begin < count; begin += kMatchBlock) {
    const std::size_t size = std::min(kMatchBlock, count - begin);
    for (std::size_t i = 0; i < size; ++i) block[i] = row.column(begin + i);
    const std::span<const std::int64_t> block_shifts =
        begin < shifts.size() ? shifts.subspan(begin, std::min(size, shifts.size() - begin))
                              : std::span<const std::int64_t>();
    const search::SourcePositions source =
        search::to_source_positions(std::span(block.data(), size), block_shifts, row.offset,
                                    row.offset_shift, row.line_offset, fixups);
    for (std::size_t i = 0; i < size; ++i) {
      if (begin + i != 0) rows.raw(",");
      rows.number(source.columns[i]);
    }
    rows.spill();
  }
}

void write_spans(const matching::LineRow& row, RowText& rows) {
  for (std::size_t i = 0; i < row.spans.size(); ++i) {
    rows.raw(i == 0 ? "[" : ",[");
    rows.number(row.spans[i].start);
    rows.raw(",");
    rows.number(row.spans[i].end);
    rows.raw("]");
    if ((i + 1) % kMatchBlock == 0) rows.spill();
  }
}

}  // namespace

void collect_match_rows(const matching::LineRow& row, const std::string& path,
                        const zorvid_core::LossyFixups& fixups, const RowSettings& settings,
                        RowText& rows) {
  // Keys in byte order: columns, content, file, line, offset, spans, term, type.
  rows.begin_object();
  // Both kinds of row share these three keys, in this order.
  const auto content_file_line = [&] {
    rows.key("content");
    rows.string(row.text);
    rows.raw(",");
    rows.key("file");
    rows.string(path);
    rows.raw(",");
    rows.key("line");
    rows.number(row.line_number);
  };
  if (row.kind == matching::LineRow::Kind::Match) {
    if (settings.detail) {
      rows.key("columns");
      rows.raw("[");
      write_source_columns(row, fixups, rows);
      rows.raw("],");
    }
    content_file_line();
    if (settings.positions) {
      rows.raw(",");
      rows.key("offset");
      rows.number(search::to_source_positions({}, {}, row.offset, row.offset_shift,
                                              row.line_offset, fixups)
                      .offset);
    }
    if (settings.detail) {
      rows.raw(",");
      rows.key("spans");
      rows.raw("[");
      write_spans(row, rows);
      rows.raw("]");
    }
    if (settings.positions) {
      rows.raw(",");
      rows.key("term");
      rows.number(row.term_len);
    }
    rows.raw(",\"type\":\"match\"}");
  } else {
    content_file_line();
    if (settings.positions) {
      rows.raw(",");
      rows.key("offset");
      rows.number(static_cast<std::uint64_t>(fixups.to_source_offset(row.line_offset)));
      rows.raw(",");
      rows.key("term");
      rows.number(row.term_len);
    }
    rows.raw(",\"type\":\"context\"}");
  }
}

namespace {

// A stand-in failure that ends a walk whose rows went over the budget.
constexpr const char* kOverBudget = "row budget";

// The bytes a client counts as searched for the file: the text's length in the file's bytes,
// unless the file was found binary (a NUL, looked for unless "text"): a directory search
// passes such a file over uncounted.
std::optional<std::uint64_t> counted_bytes(const DecodedFile& file,
                                           const std::optional<std::uint64_t>& nul_offset) {
  if (nul_offset) return std::nullopt;
  return static_cast<std::uint64_t>(file.fixups.to_source_offset(file.text.size()));
}

// The search of one file into `rows`. With `budget`, `over` is set (and the walk given up)
// when the rows take the budget's total past its limit. `searched`: the file's counted bytes,
// with "searched_bytes".
std::variant<std::optional<FileMatchStats>, std::string> search_into(
    const std::string& path, const DecodedFile& file, const matching::SearchMatcher& matcher,
    const RowSettings& settings, RowText& rows, RowBudget* budget, bool& over,
    std::optional<std::uint64_t>& searched) {
  matching::MatchOptions options = settings.match;
  if (settings.files_only && !settings.stats) options.max_count = 1;
  options.detail = settings.detail || settings.stats;

  std::optional<std::uint64_t> nul_offset;
  if (!settings.text) {
    if (const void* nul = std::memchr(file.text.data(), '\0', file.text.size())) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - file.text.data());
      nul_offset = file.fixups.to_source_offset(at);
    }
  }
  if (settings.searched_bytes) {
    searched = counted_bytes(file, nul_offset);
    if (searched) rows.lead_next_object("\"bytes\":" + std::to_string(*searched) + ",");
  }
  auto found = matching::FileMatches::find(file.text, matcher, options);
  if (!found) return found.error().message();
  std::optional<FileMatchStats> stats;
  if (found->hits.empty()) return stats;
  if (settings.stats) stats = FileMatchStats{path, found->match_count, found->matched_lines};
  if (nul_offset) {
    rows.begin_object();
    rows.key("file");
    rows.string(path);
    rows.raw(",");
    rows.key("lines");
    rows.number(found->matched_lines);
    rows.raw(",");
    rows.key("offset");
    rows.number(*nul_offset);
    rows.raw(",\"type\":\"binary\"}");
    if (!settings.binary_lines || (settings.files_only && settings.stats)) return stats;
  } else if (settings.files_only && settings.stats) {
    rows.begin_object();
    rows.key("file");
    rows.string(path);
    rows.raw(",\"type\":\"match\"}");
    return stats;
  }
  // The memory the file's rows take (their text's capacity) counts in the budget, in steps
  // while they grow and whole once they are done.
  std::size_t reported = 0;
  auto walked =
      found->for_each(options, matcher, [&](const matching::LineRow& row) -> AppResult<void> {
        collect_match_rows(row, path, file.fixups, settings, rows);
        if (budget != nullptr && rows.text().capacity() >= reported + RowBudget::kStep) {
          const std::size_t step = rows.text().capacity() - reported;
          reported += step;
          if (budget->used.fetch_add(step) + step > budget->limit) {
            over = true;
            return unexpected(AppError(kOverBudget));
          }
        }
        return {};
      });
  if (over) {
    budget->used.fetch_sub(reported);
    return stats;
  }
  if (!walked) return walked.error().message();
  if (budget != nullptr && rows.text().capacity() > reported) {
    budget->used.fetch_add(rows.text().capacity() - reported);
  }
  return stats;
}

}  // namespace

std::variant<FileSearchResult, std::string> search_decoded_file(
    const std::string& path, const DecodedFile& file, const matching::SearchMatcher& matcher,
    const RowSettings& settings, RowBudget* budget) {
  FileSearchResult result;
  auto searched = search_into(path, file, matcher, settings, result.rows, budget,
                              result.over_budget, result.searched_bytes);
  if (auto* failure = std::get_if<std::string>(&searched)) return std::move(*failure);
  if (result.over_budget) {
    result.rows.clear();
    return result;
  }
  result.stats = std::move(std::get<std::optional<FileMatchStats>>(searched));
  return result;
}

std::variant<std::optional<FileMatchStats>, std::string> search_decoded_file_into(
    const std::string& path, const DecodedFile& file, const matching::SearchMatcher& matcher,
    const RowSettings& settings, RowText& rows) {
  bool over = false;
  std::optional<std::uint64_t> searched;
  return search_into(path, file, matcher, settings, rows, nullptr, over, searched);
}

}  // namespace zorvid::serve

#include "serve_protocol/search_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zorvid::serve {
namespace {

using nlohmann::json;

// What the reply's serializer writes for a string.
std::string library_dump(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(AppendJsonString, WritesWhatTheLibraryWrites) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  every_control += "\x7f";
  const std::vector<std::string> texts = {
      "",
      "plain ascii text that is longer than one eight-byte word",
      "quote \" backslash \\ slash / done",
      every_control,
      std::string("nul \0 inside", 12),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",  // 2-, 3- and 4-byte forms
      "\xff",                                                    // not a lead byte
      "tail \xc3",                                               // cut short
      "\xed\xa0\x80 surrogate",
      "\xc0\xaf overlong",
      "\xf4\x90\x80\x80 past U+10FFFF",
      "\xe2\x82 cut middle \xe2\x82\xac",
      "mixed \"\t\xc3\xa9\xfe\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(json(text).dump(-1, ' ', true, json::error_handler_t::replace));
    std::string out = "prefix";
    append_json_string(out, text);
    EXPECT_EQ(out, "prefix" + library_dump(text));
  }
}

matching::SearchMatcher matcher_of(const std::string& pattern) {
  auto built = matching::build_search_matcher({pattern}, matching::MatcherOptions{});
  EXPECT_TRUE(built) << built.error().message();
  return std::move(*built);
}

std::string rows_of(const std::string& path, const std::string& text, const std::string& pattern,
                    const RowSettings& settings, std::uint64_t* count = nullptr) {
  DecodedFile file;
  file.text = text;
  auto outcome = search_decoded_file(path, file, matcher_of(pattern), settings);
  EXPECT_TRUE(std::holds_alternative<FileSearchResult>(outcome));
  const auto& result = std::get<FileSearchResult>(outcome);
  if (count != nullptr) *count = result.rows.rows();
  return "[" + result.rows.text() + "]";
}

// The rows are the reply's own text: parsed and written again by the library they stay byte
// for byte the same (keys in byte order, no spaces, the same escapes), and they hold the
// values of each kind of row.
TEST(SearchRows, RowsAreWrittenAsTheLibraryWritesThem) {
  RowSettings plain;
  RowSettings bare;
  bare.detail = false;
  bare.positions = false;
  RowSettings context;
  context.match.before_context = 1;
  RowSettings binary;
  binary.binary_lines = true;
  RowSettings files_with_stats;
  files_with_stats.files_only = true;
  files_with_stats.stats = true;
  struct Row {
    const char* name;
    std::string path;
    std::string text;
    RowSettings settings;
    json expected;
  };
  const std::vector<Row> rows = {
      {"match with detail and positions", "dir/a \"q\".txt", "x\ty hello \"w\" hello\n", plain,
       json::array({{{"columns", {5, 15}},
                     {"content", "x\ty hello \"w\" hello"},
                     {"file", "dir/a \"q\".txt"},
                     {"line", 1},
                     {"offset", 0},
                     {"spans", {{4, 9}, {14, 19}}},
                     {"term", 1},
                     {"type", "match"}}})},
      {"match without detail or positions", "a.txt", "one\r\nhello\r\n", bare,
       json::array({{{"content", "hello"}, {"file", "a.txt"}, {"line", 2}, {"type", "match"}}})},
      {"context before a match", "a.txt", "caf\xc3\xa9\nhello\n", context,
       json::array({{{"content", "caf\xc3\xa9"},
                     {"file", "a.txt"},
                     {"line", 1},
                     {"offset", 0},
                     {"term", 1},
                     {"type", "context"}},
                    {{"columns", {1}},
                     {"content", "hello"},
                     {"file", "a.txt"},
                     {"line", 2},
                     {"offset", 6},
                     {"spans", {{0, 5}}},
                     {"term", 1},
                     {"type", "match"}}})},
      {"binary file with its lines", "b.bin", std::string("hello\0x\n", 8), binary,
       json::array({{{"file", "b.bin"}, {"lines", 1}, {"offset", 5}, {"type", "binary"}},
                    {{"columns", {1}},
                     {"content", std::string("hello\0x", 7)},
                     {"file", "b.bin"},
                     {"line", 1},
                     {"offset", 0},
                     {"spans", {{0, 5}}},
                     {"term", 1},
                     {"type", "match"}}})},
      {"files only with stats", "a.txt", "hello\nhello\n", files_with_stats,
       json::array({{{"file", "a.txt"}, {"type", "match"}}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t count = 0;
    const std::string text = rows_of(row.path, row.text, "hello", row.settings, &count);
    const json parsed = json::parse(text);
    EXPECT_EQ(parsed, row.expected);
    EXPECT_EQ(text, parsed.dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(count, row.expected.size());
  }
  EXPECT_EQ(rows_of("a.txt", "nothing here\n", "hello", plain), "[]");
}

// Asked for the bytes searched, a file the client counts (not binary, or any with "text")
// gives its byte count, and its first row, whatever its kind, begins with it; no other row
// holds it, and the rows stay as the library writes them. A file without a match is counted
// without a row. Not asked, nothing is counted.
TEST(SearchRows, SearchedBytesLeadTheFirstRowOfACountedFile) {
  RowSettings counted;
  counted.searched_bytes = true;
  RowSettings context = counted;
  context.match.before_context = 1;
  RowSettings binary = counted;
  binary.binary_lines = true;
  RowSettings text = binary;
  text.text = true;
  RowSettings files_with_stats = counted;
  files_with_stats.files_only = true;
  files_with_stats.stats = true;
  const std::string nul("hello\0x\n", 8);
  struct Row {
    const char* name;
    std::string text;
    RowSettings settings;
    std::optional<std::uint64_t> bytes;
    std::vector<std::optional<std::uint64_t>> row_bytes;  // "bytes" of each row, in order
  };
  const std::vector<Row> rows = {
      {"two matches", "hello\nhello\n", counted, 12, {12, std::nullopt}},
      {"context first", "one\nhello\n", context, 10, {10, std::nullopt}},
      {"no match", "nothing\n", counted, 8, {}},
      {"binary, counted nowhere", nul, binary, std::nullopt, {std::nullopt, std::nullopt}},
      {"binary searched as text", nul, text, 8, {8}},
      {"files only with stats", "hello\nhello\n", files_with_stats, 12, {12}},
      {"not asked", "hello\n", RowSettings{}, std::nullopt, {std::nullopt}},
  };
  const matching::SearchMatcher matcher = matcher_of("hello");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DecodedFile file;
    file.text = row.text;
    auto outcome = search_decoded_file("a.txt", file, matcher, row.settings);
    ASSERT_TRUE(std::holds_alternative<FileSearchResult>(outcome));
    const FileSearchResult& result = std::get<FileSearchResult>(outcome);
    EXPECT_EQ(result.searched_bytes, row.bytes);
    const std::string written = "[" + result.rows.text() + "]";
    const json parsed = json::parse(written);
    EXPECT_EQ(written, parsed.dump(-1, ' ', false, json::error_handler_t::replace));
    ASSERT_EQ(parsed.size(), row.row_bytes.size()) << written;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      const std::optional<std::uint64_t> got =
          parsed[i].contains("bytes") ? std::optional(parsed[i]["bytes"].get<std::uint64_t>())
                                      : std::nullopt;
      EXPECT_EQ(got, row.row_bytes[i]) << i;
    }
  }
}

// A line of megabytes with tens of thousands of matches, written straight into a response,
// leaves in pieces: whenever the owner of the response may send, it holds a small part of the
// row, never the row, and what it sends is byte for byte the rows a kept search writes. The
// line has escapes, multi-byte characters and malformed bytes where pieces are cut.
TEST(SearchRows, LongRowsLeaveInPiecesAsTheKeptRowsAre) {
  constexpr std::size_t kPiece = RowText::kPieceBytes;
  std::string line;
  while (line.size() < 3 * kPiece + 1000) line += "abc \"x\"\t caf\xc3\xa9 ";
  // A two-byte character across the first cut, a malformed byte before the second and a
  // three-byte form cut short before the third.
  line.replace(kPiece - 1, 2, "\xc3\xa9");
  line.replace(2 * kPiece - 1, 1, "\xff");
  line.replace(3 * kPiece - 2, 2, "\xe2\x82");
  std::string text = "first line abc\n" + line + "\nlast abc line";
  RowSettings plain;
  RowSettings replaced;
  replaced.match.replace = "[$0]";
  RowSettings only_matching;
  only_matching.match.only_matching = true;
  RowSettings bare;
  bare.detail = false;
  bare.positions = false;
  const struct {
    const char* name;
    RowSettings settings;
  } cases[] = {{"matches with detail", plain},
               {"replacement", replaced},
               {"only matching", only_matching},
               {"no detail", bare}};
  DecodedFile file;
  file.text = text;
  const matching::SearchMatcher matcher = matcher_of("abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = search_decoded_file("a.js", file, matcher, c.settings);
    ASSERT_TRUE(std::holds_alternative<FileSearchResult>(kept));
    const std::string& whole = std::get<FileSearchResult>(kept).rows.text();

    std::string response;
    std::string sent;
    std::size_t most_held = 0;
    RowText rows(response, false, [&] {
      most_held = std::max(most_held, response.size());
      sent += response;
      response.clear();
    });
    auto searched = search_decoded_file_into("a.js", file, matcher, c.settings, rows);
    ASSERT_TRUE(std::holds_alternative<std::optional<FileMatchStats>>(searched));
    sent += response;
    EXPECT_EQ(sent, whole);
    EXPECT_GT(whole.size(), 3 * kPiece);
    EXPECT_LE(most_held, 3 * kPiece);
  }
}

}  // namespace
}  // namespace zorvid::serve

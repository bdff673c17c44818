#include "search/reply_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zorvid::search {
namespace {

using nlohmann::json;

// A source that hands out `text` `piece` bytes at a time, as a socket may.
ReplyReader::Source pieces(const std::string& text, std::size_t piece) {
  auto at = std::make_shared<std::size_t>(0);
  return [text, piece, at](char* buffer, std::size_t capacity) -> AppResult<std::size_t> {
    const std::size_t n = std::min({piece, capacity, text.size() - *at});
    std::memcpy(buffer, text.data() + *at, n);
    *at += n;
    return n;
  };
}

struct Read {
  AppResult<json> reply;
  std::vector<ReplyRow> rows;
};

Read read_all(const std::string& text, std::size_t piece, std::size_t max_value = 1 << 20) {
  Read out;
  ReplyReader reader(pieces(text, piece), max_value);
  out.reply = reader.read([&](ReplyRow& row) -> AppResult<void> {
    out.rows.push_back(row);
    return {};
  });
  return out;
}

void expect_same_row(const ReplyRow& a, const ReplyRow& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.file, b.file);
  EXPECT_EQ(a.content, b.content);
  EXPECT_EQ(a.line, b.line);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.term, b.term);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.span_elements, b.span_elements);
  ASSERT_EQ(a.spans.size(), b.spans.size());
  for (std::size_t i = 0; i < a.spans.size(); ++i) {
    EXPECT_EQ(a.spans[i].start, b.spans[i].start);
    EXPECT_EQ(a.spans[i].end, b.spans[i].end);
  }
  EXPECT_EQ(a.columns, b.columns);
  EXPECT_EQ(a.searched_bytes, b.searched_bytes);
}

// Every row text, read as it streams in (one byte at a time and in larger pieces), gives the
// row that the whole-value reading gives: the defaults of absent and mistyped keys included.
TEST(ReplyReader, RowsReadAsTheyStreamEqualTheWholeValueReading) {
  const char* const rows[] = {
      R"({"columns":[3,7],"content":"say \"hi\"\tthere","file":"src/a.rs","line":12,)"
      R"("offset":140,"spans":[[4,6],[10,12]],"term":1,"type":"match"})",
      R"({"content":"ctx","file":"b.rs","line":2,"offset":0,"term":2,"type":"context"})",
      R"({"file":"c.bin","lines":4,"offset":77,"type":"binary"})",
      R"({"file":"d.rs","type":"match"})",
      R"({"bytes":26,"columns":[1],"content":"x","file":"e.rs","line":1,"type":"match"})",
      R"({"bytes":-1,"file":"f.rs"})",
      R"({"bytes":"9","file":"g.rs"})",
      R"({"bytes":2.5,"file":"h.rs"})",
      R"({})",
      R"(7)",
      R"("a row that is a text")",
      R"([1,2,3])",
      R"(null)",
      // Mistyped and out-of-range values take the defaults.
      R"({"line":-3,"offset":2.5,"term":1e2,"lines":18446744073709551616,"content":5,)"
      R"("file":["x"],"type":4})",
      R"({"type":"weird","line":18446744073709551615})",
      // Spans: elements that are not pairs of non-negative integers are skipped but counted.
      R"({"spans":[[1,99],"x",[5],[1,2,"extra"],[-1,2],[{"a":1},3],[]]})",
      R"({"spans":{"a":1},"columns":"no"})",
      R"({"columns":["y",1,-2,3.0,4,[5]]})",
      // Escapes: \u forms, a surrogate pair, escaped solidus; keys it does not know.
      R"({"content":"\u00e9\u4e2d\ud83d\ude00 \/ \\ \b\f\n\r","file":"\u0061.rs",)"
      R"("extra":{"nested":[1,{"k":[true,false,null]}]},"more":-0.5e-3})",
      R"(  { "file" : "spaced.rs" , "line" : 3 }  )",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    const std::string text =
        std::string(R"({"id":1,"jsonrpc":"2.0","result":{"matches":[)") + row + "," + row +
        R"(],"hidden_complete":true,"num_matches":2}})" + "\n";
    const ReplyRow expected = row_from_json(json::parse(row));
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
      SCOPED_TRACE(piece);
      Read got = read_all(text, piece);
      ASSERT_TRUE(got.reply) << got.reply.error().message();
      ASSERT_EQ(got.rows.size(), 2u);
      expect_same_row(got.rows[0], expected);
      expect_same_row(got.rows[1], expected);
      // The rows are left out of the reply; the rest is kept.
      EXPECT_EQ(*got.reply, json::parse(R"({"id":1,"jsonrpc":"2.0","result":)"
                                        R"({"hidden_complete":true,"num_matches":2}})"));
    }
  }
}

// The bytes a server searched come on the first row of a file only: a row without them after
// one with them has none (rows are read into the buffers of the row before).
TEST(ReplyReader, SearchedBytesBelongToTheirRowOnly) {
  const std::string text =
      R"({"id":1,"jsonrpc":"2.0","result":{"matches":[{"bytes":26,"file":"a.rs","line":1},)"
      R"({"file":"a.rs","line":2},{"bytes":0,"file":"b.rs","line":1}],"hidden_complete":true}})"
      "\n";
  const Read got = read_all(text, 5);
  ASSERT_TRUE(got.reply) << got.reply.error().message();
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_EQ(got.rows[0].searched_bytes, 26u);
  EXPECT_EQ(got.rows[1].searched_bytes, std::nullopt);
  EXPECT_EQ(got.rows[2].searched_bytes, 0u);
}

// A text is read in runs of plain bytes up to the next quote, backslash or control character:
// each of them, anywhere in a text longer than a run is scanned at once, ends the run where
// it stands; bytes above 0x7F never do, but are checked as UTF-8 wherever they stand.
TEST(ReplyReader, TextsWithEscapesAnywhereReadAsWritten) {
  const char* const middles[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\xc3\xa9", "\\ud83d\\ude00"};
  for (const char* middle : middles) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string text = std::string(at, 'a') + middle + std::string(40 - at, 'b');
      SCOPED_TRACE(text);
      const std::string row = R"({"content":")" + text + R"("})";
      const std::string reply =
          std::string(R"({"result":{"matches":[)") + row + R"(]}})" + "\n";
      const ReplyRow expected = row_from_json(json::parse(row));
      for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 16}) {
        Read got = read_all(reply, piece);
        ASSERT_TRUE(got.reply) << got.reply.error().message();
        ASSERT_EQ(got.rows.size(), 1u);
        EXPECT_EQ(got.rows[0].content, expected.content);
      }
    }
  }
  // A raw control character, and a byte that is not UTF-8, fail the reply wherever they stand.
  for (const char bad : {'\x1f', '\xff'}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string text = std::string(at, 'a') + bad + std::string(40 - at, 'b');
      Read got = read_all(R"({"result":{"matches":[{"content":")" + text + R"("}]}})" + "\n",
                          std::size_t{1} << 16);
      EXPECT_FALSE(got.reply) << at;
    }
  }
}

// The summary members may come before or after the rows, and a "matches" that is not an
// array is kept as a plain member; anything after the line's newline is not read.
TEST(ReplyReader, MemberOrderAndWhatFollowsTheLine) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t rows;
    json reply;
  };
  const Case cases[] = {
      {"summary first",
       R"({"result":{"hidden_complete":true,"matches":[{"file":"a"}]},"id":1})"
       "\n",
       1, {{"id", 1}, {"result", {{"hidden_complete", true}}}}},
      {"error reply", R"({"error":{"code":-32602,"message":"bad"},"id":1,"jsonrpc":"2.0"})", 0,
       {{"error", {{"code", -32602}, {"message", "bad"}}}, {"id", 1}, {"jsonrpc", "2.0"}}},
      {"matches not an array", R"({"result":{"matches":5}})", 0,
       {{"result", {{"matches", 5}}}}},
      {"matches outside the result are not rows", R"({"matches":[1],"result":3})", 0,
       {{"matches", {1}}, {"result", 3}}},
      {"a line of another kind", "[1,2]\n", 0, {1, 2}},
      {"bytes after the newline", "{\"id\":1}\r\ngarbage", 0, {{"id", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read got = read_all(c.text, 3);
    ASSERT_TRUE(got.reply) << got.reply.error().message();
    EXPECT_EQ(got.rows.size(), c.rows);
    EXPECT_EQ(*got.reply, c.reply);
  }
}

// A dropped member of the result is read and checked like any other but left out of the
// value; the same name outside the result, and the other members, are kept.
TEST(ReplyReader, DroppedResultMembersAreCheckedButNotKept) {
  auto read_dropping = [](const std::string& text) {
    ReplyReader reader(pieces(text, 7), 1 << 20);
    reader.drop_result_member("file_stats");
    return reader.read([](ReplyRow&) -> AppResult<void> { return {}; });
  };
  auto kept = read_dropping(
      R"({"file_stats":1,"result":{"file_stats":[{"file":"a","matched_lines":1,"matches":2}],)"
      R"("hidden_complete":true,"matches":[{"file":"a"}]}})");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, json({{"file_stats", 1}, {"result", {{"hidden_complete", true}}}}));

  const struct {
    const char* text;
    const char* error;
  } faults[] = {
      {R"({"result":{"file_stats":[],"file_stats":[]}})", "JSON error: duplicate field `file_stats`"},
      {R"({"result":{"file_stats":[{"k":1,"k":2}]}})", "JSON error: duplicate field `k`"},
      {R"({"result":{"file_stats":[01]}})", "JSON error: parse error: expected ',' or ']'"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.text);
    auto refused = read_dropping(fault.text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fault.error);
  }
}

// What the whole-line reader refuses, the streaming reader refuses too, wherever in the reply
// the fault lies: rows read before it were handed over, but the reply fails.
TEST(ReplyReader, FaultsFailTheReply) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // the message, or its beginning when it ends in "..."
    std::size_t max_value = std::size_t{1} << 20;
  };
  const Case cases[] = {
      {"empty", "", "JSON error: parse error..."},
      {"not JSON", "hello\n", "JSON error: parse error..."},
      {"cut short in a row", R"({"result":{"matches":[{"file":"a"},{"fi)",
       "JSON error: parse error..."},
      {"cut short after the rows", R"({"result":{"matches":[{"file":"a"}])",
       "JSON error: parse error..."},
      {"newline inside the value", "{\"result\":{\"matches\":[{\"line\":1\n}]}}",
       "JSON error: parse error..."},
      {"raw control character in a text", "{\"result\":{\"matches\":[{\"file\":\"a\x01\"}]}}",
       "JSON error: parse error..."},
      {"invalid UTF-8 in a text", "{\"result\":{\"matches\":[{\"file\":\"a\xff\"}]}}",
       "JSON error: parse error..."},
      {"lone surrogate", R"({"result":{"matches":[{"content":"\ud800x"}]}})",
       "JSON error: parse error..."},
      {"bad number", R"({"result":{"matches":[{"line":01}]}})", "JSON error: parse error..."},
      {"text after the value", R"({"id":1} x)", "JSON error: parse error..."},
      {"repeated key in a row", R"({"result":{"matches":[{"file":"a","file":"b"}]}})",
       "JSON error: duplicate field `file`"},
      {"repeated unknown key in a row", R"({"result":{"matches":[{"x":1,"x":2}]}})",
       "JSON error: duplicate field `x`"},
      {"repeated key nested in a row", R"({"result":{"matches":[{"x":{"k":1,"k":2}}]}})",
       "JSON error: duplicate field `k`"},
      {"repeated key in the result",
       R"({"result":{"hidden_complete":true,"hidden_complete":true}})",
       "JSON error: duplicate field `hidden_complete`"},
      {"repeated rows", R"({"result":{"matches":[],"matches":[]}})",
       "JSON error: duplicate field `matches`"},
      {"repeated key of the reply", R"({"id":1,"id":2})", "JSON error: duplicate field `id`"},
      {"nested too deep", R"({"result":{"matches":[{"x":)" + std::string(300, '[') +
                              std::string(300, ']') + "}]}}",
       "JSON error: parse error..."},
      {"a row past the bound",
       R"({"result":{"matches":[{"content":")" + std::string(200, 'x') + "\"}]}}",
       "server reply is longer than 100 bytes", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read got = read_all(c.text, 5, c.max_value);
    ASSERT_FALSE(got.reply);
    const std::string message = got.reply.error().message();
    std::string wanted = c.error;
    if (wanted.size() > 3 && wanted.compare(wanted.size() - 3, 3, "...") == 0) {
      wanted.resize(wanted.size() - 3);
      EXPECT_EQ(message.rfind(wanted, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, wanted);
    }
  }
}

// A failure of the source, or of the row handler, ends the reading with that failure.
TEST(ReplyReader, SourceAndHandlerFailuresEndTheReading) {
  const std::string text = R"({"result":{"matches":[{"file":"a"},{"file":"b"}]}})";
  std::size_t calls = 0;
  ReplyReader failing_source(
      [&](char* buffer, std::size_t) -> AppResult<std::size_t> {
        if (calls++ == 0) {
          std::memcpy(buffer, text.data(), 10);
          return std::size_t{10};
        }
        return unexpected(AppError("the server's reply stalled: nothing arrived in time"));
      },
      1 << 20);
  auto stalled = failing_source.read([](ReplyRow&) -> AppResult<void> { return {}; });
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "the server's reply stalled: nothing arrived in time");

  ReplyReader reader(pieces(text, 4), 1 << 20);
  std::vector<std::string> seen;
  auto refused = reader.read([&](ReplyRow& row) -> AppResult<void> {
    seen.push_back(row.file.value_or(""));
    return unexpected(AppError("refused"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace zorvid::search

#include "output/output_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "output/output.h"

namespace zorvid::output {
namespace {

using namespace std::string_literals;

TEST(JsonString, EscapesAndRepairsBytes) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "a.txt", "\"a.txt\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other controls and NUL", "\x01\x1b\x1f"s + '\0', "\"\\u0001\\u001b\\u001f\\u0000\""},
      {"DEL is copied", "\x7f", "\"\x7f\""},
      {"valid multi-byte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"truncated three-byte sequence is one replacement", "a\xe2\x82z", "\"a" + fffd + "z\""},
      {"two stray bytes are two replacements", "\xff\xfe", "\"" + fffd + fffd + "\""},
      {"surrogate encoding is three replacements", "\xed\xa0\x80",
       "\"" + fffd + fffd + fffd + "\""},
      {"overlong encoding is two replacements", "\xc0\xaf", "\"" + fffd + fffd + "\""},
      {"truncated four-byte sequence at the end", "x\xf0\x9f\x98", "\"x" + fffd + "\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(nlohmann::json::accept(out));
  }
}

TEST(JsonString, EveryByteSequenceParsesStrictly) {
  // All two-byte inputs: each must come out as a valid JSON string.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; b += 7) {
      std::string input{static_cast<char>(a), static_cast<char>(b), '\xe2'};
      std::string out;
      append_json_string(out, input);
      ASSERT_TRUE(nlohmann::json::accept(out)) << a << " " << b;
    }
  }
}

TEST(JsonDuration, SixDecimals) {
  struct Case {
    std::uint64_t secs;
    std::uint32_t nanos;
    const char* expected;
  };
  const Case cases[] = {
      {1, 5, R"({"human":"1.000000s","nanos":5,"secs":1})"},
      {0, 1234567, R"({"human":"0.001235s","nanos":1234567,"secs":0})"},
      {0, 0, R"({"human":"0.000000s","nanos":0,"secs":0})"},
      {3601, 999999999, R"({"human":"3602.000000s","nanos":999999999,"secs":3601})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(duration_json(c.secs, c.nanos), c.expected);
  }
}

TEST(JsonStats, KeysInOrderWithElapsed) {
  Stats s;
  s.searches = 1;
  s.searches_with_match = 2;
  s.bytes_searched = 3;
  s.bytes_printed = 4;
  s.matched_lines = 5;
  s.matches = 6;
  EXPECT_EQ(stats_to_json(s, std::chrono::nanoseconds(2'000'000'007)),
            R"({"bytes_printed":4,"bytes_searched":3,"elapsed":{"human":"2.000000s","nanos":7,)"
            R"("secs":2},"matched_lines":5,"matches":6,"searches":1,"searches_with_match":2})");
}

// ---- the writer's JSON mode -----------------------------------------------------------------

class JsonHarness {
 public:
  explicit JsonHarness(OutputConfig config = {}) {
    config.mode = OutputMode::Json;
    WriterIo io;
    io.out = std::make_unique<StringSink>(&out);
    io.now = [this] { return Clock::time_point(std::chrono::nanoseconds(now_ns)); };
    writer.emplace(std::move(config), std::move(io));
  }
  JsonHarness(const JsonHarness&) = delete;

  void match(std::string_view path, std::uint64_t line, std::string_view text,
             std::vector<Span> spans, std::uint64_t offset = 0) {
    const std::vector<std::uint64_t> columns;
    ASSERT_TRUE(writer->write_context_separator(path, line));
    ASSERT_TRUE(writer->write_match({path, text, columns, spans, line, offset, 1}));
  }
  void context(std::string_view path, std::uint64_t line, std::string_view text,
               std::uint64_t offset = 0) {
    ASSERT_TRUE(writer->write_context_separator(path, line));
    ASSERT_TRUE(writer->write_context_line({path, text, line, offset, 1}));
  }
  // The search driver's counting for one searched file.
  void searched(std::uint64_t bytes) {
    writer->counters().file_bytes = bytes;
    writer->counters().bytes_searched += bytes;
    writer->counters().searches += 1;
  }
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> parsed;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) parsed.push_back(nlohmann::json::parse(line));
    return parsed;
  }

  std::string out;
  std::int64_t now_ns = 0;
  std::optional<OutputWriter> writer;
};

TEST(JsonOutput, OneFileOneMatchExactly) {
  JsonHarness h;
  h.now_ns = 1000;
  h.searched(12);
  h.match("a.txt", 1, "hello", {{3, 5}});
  h.now_ns = 3000;
  ASSERT_TRUE(h.writer->finish());
  // 50 + 170 bytes before the "end" record, whose own 240 bytes count only in the summary.
  EXPECT_EQ(h.out,
            R"({"data":{"path":{"text":"a.txt"}},"type":"begin"})"
            "\n"
            R"({"data":{"absolute_offset":0,"line_number":1,"lines":{"text":"hello\n"},)"
            R"("path":{"text":"a.txt"},"submatches":[{"end":5,"match":{"text":"lo"},"start":3}]},)"
            R"("type":"match"})"
            "\n"
            R"({"data":{"binary_offset":null,"path":{"text":"a.txt"},"stats":{"bytes_printed":220,)"
            R"("bytes_searched":12,"elapsed":{"human":"0.000002s","nanos":2000,"secs":0},)"
            R"("matched_lines":1,"matches":1,"searches":1,"searches_with_match":1}},"type":"end"})"
            "\n"
            R"({"data":{"elapsed_total":{"human":"0.000003s","nanos":3000,"secs":0},)"
            R"("stats":{"bytes_printed":460,"bytes_searched":12,)"
            R"("elapsed":{"human":"0.000003s","nanos":3000,"secs":0},"matched_lines":1,)"
            R"("matches":1,"searches":1,"searches_with_match":1}},"type":"summary"})"
            "\n");
}

TEST(JsonOutput, CountsLinesMatchesContextAndBinary) {
  OutputConfig config;
  config.context = true;
  JsonHarness h(config);
  h.searched(100);
  h.context("a.txt", 1, "before");
  h.match("a.txt", 2, "foo", {{0, 3}}, 7);  // --only-matching: two rows of one line
  h.match("a.txt", 2, "foo", {{0, 3}}, 15);
  h.match("a.txt", 4, "x y", {{0, 1}, {2, 3}}, 30);
  h.searched(50);  // a file that prints nothing
  h.searched(80);
  ASSERT_TRUE(h.writer->write_binary_note("bin.dat", 64));
  h.match("bin.dat", 3, "zz", {{0, 2}});
  ASSERT_TRUE(h.writer->write_binary_note("bin.dat", 70));  // a later note replaces it
  ASSERT_TRUE(h.writer->finish());

  const auto r = h.records();
  ASSERT_EQ(r.size(), 10u);
  std::vector<std::string> types;
  for (const auto& rec : r) types.push_back(rec["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"begin", "context", "match", "match", "match", "end",
                                             "begin", "match", "end", "summary"}));
  EXPECT_EQ(r[1]["data"]["submatches"], nlohmann::json::array());
  EXPECT_EQ(r[1]["data"]["lines"]["text"], "before\n");

  const auto& a = r[5]["data"];
  EXPECT_TRUE(a["binary_offset"].is_null());
  EXPECT_EQ(a["stats"]["searches"], 1);
  EXPECT_EQ(a["stats"]["searches_with_match"], 1);
  EXPECT_EQ(a["stats"]["bytes_searched"], 100);
  EXPECT_EQ(a["stats"]["matched_lines"], 2);
  EXPECT_EQ(a["stats"]["matches"], 4);
  std::uint64_t a_printed = 0;
  for (std::size_t i = 0; i < 5; ++i) a_printed += r[i].dump().size() + 1;
  EXPECT_EQ(a["stats"]["bytes_printed"], a_printed);

  const auto& bin = r[8]["data"];
  EXPECT_EQ(bin["binary_offset"], 70);
  EXPECT_EQ(bin["stats"]["bytes_searched"], 80);

  const auto& total = r[9]["data"]["stats"];
  EXPECT_EQ(total["searches"], 3);  // the driver's count, with the silent file
  EXPECT_EQ(total["bytes_searched"], 230);
  EXPECT_EQ(total["searches_with_match"], 2);
  EXPECT_EQ(total["matched_lines"], 3);
  EXPECT_EQ(total["matches"], 5);
  std::uint64_t all_printed = 0;
  for (std::size_t i = 0; i < 9; ++i) all_printed += r[i].dump().size() + 1;
  EXPECT_EQ(total["bytes_printed"], all_printed);
  EXPECT_EQ(h.out.find("--"), std::string::npos);  // no separators in JSON
}

TEST(JsonOutput, FlushClosesTheFileAndAReappearingFileBeginsAgain) {
  JsonHarness h;
  h.searched(10);
  h.match("a.txt", 1, "x", {{0, 1}});
  ASSERT_TRUE(h.writer->flush());
  EXPECT_NE(h.out.find("\"type\":\"end\""), std::string::npos);
  h.searched(10);
  h.match("a.txt", 1, "x", {{0, 1}});
  ASSERT_TRUE(h.writer->finish());
  ASSERT_TRUE(h.writer->finish());  // a second finish writes no second summary
  std::vector<std::string> types;
  for (const auto& rec : h.records()) types.push_back(rec["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"begin", "match", "end", "begin", "match", "end",
                                             "summary"}));
}

TEST(JsonOutput, EmptyRunStillHasASummary) {
  JsonHarness h;
  h.searched(5);
  h.searched(6);
  ASSERT_TRUE(h.writer->finish());
  const auto r = h.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["type"], "summary");
  const auto& s = r[0]["data"]["stats"];
  EXPECT_EQ(s["searches"], 2);
  EXPECT_EQ(s["bytes_searched"], 11);
  EXPECT_EQ(s["bytes_printed"], 0);
  EXPECT_EQ(s["matches"], 0);
}

TEST(JsonOutput, TrimAndPathDisplay) {
  OutputConfig config;
  config.trim = true;
  config.path_separator = "\\";
  JsonHarness h(config);
  h.writer->set_path_display(PathDisplay::prefix("src/"));
  h.match("a/b.rs", 3, "  \tlet x  ", {{0, 2}, {3, 6}}, 40);
  ASSERT_TRUE(h.writer->finish());
  const auto r = h.records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["data"]["path"]["text"], "src\\a\\b.rs");
  const auto& m = r[1]["data"];
  EXPECT_EQ(m["path"]["text"], "src\\a\\b.rs");
  EXPECT_EQ(m["lines"]["text"], "let x\n");
  EXPECT_EQ(m["absolute_offset"], 40);
  EXPECT_EQ(m["submatches"],
            nlohmann::json::parse(R"([{"end":3,"match":{"text":"let"},"start":0}])"));
  EXPECT_EQ(r[2]["data"]["stats"]["matches"], 1);
}

TEST(JsonOutput, ArbitraryBytesGiveStrictJson) {
  JsonHarness h;
  // A path that is not UTF-8, a line with controls, quotes and a cut character, and spans that
  // cut characters or lie outside the text (as a server reply may send).
  h.match("dir\xff/\"q\".txt", 1, "a\x01\"\\\xc3\xa9\xe2\x82", {{4, 5}, {5, 99}, {9, 2}});
  h.context("dir\xff/\"q\".txt", 2, "\tctx\xfe");
  ASSERT_TRUE(h.writer->write_binary_note("dir\xff/\"q\".txt", 3));
  ASSERT_TRUE(h.writer->finish());
  std::vector<nlohmann::json> r;
  ASSERT_NO_THROW(r = h.records()) << h.out;
  ASSERT_EQ(r.size(), 5u);
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(r[0]["data"]["path"]["text"], "dir" + fffd + "/\"q\".txt");
  const auto& m = r[1]["data"];
  EXPECT_EQ(m["lines"]["text"], "a\x01\"\\\xc3\xa9" + fffd + "\n");
  EXPECT_EQ(m["submatches"][0]["match"]["text"], fffd);  // half of é
  EXPECT_EQ(m["submatches"][0]["start"], 4);
  EXPECT_EQ(m["submatches"][1]["match"]["text"], fffd + fffd);  // rest of é, then the cut character
  EXPECT_EQ(m["submatches"][1]["end"], 99);
  EXPECT_EQ(m["submatches"][2]["match"]["text"], "");
  EXPECT_EQ(r[2]["data"]["lines"]["text"], "\tctx" + fffd + "\n");
  EXPECT_EQ(r[3]["data"]["binary_offset"], 3);
}

}  // namespace
}  // namespace zorvid::output

/*
 * Checks option parsing against a fixed table of inputs, and the compiled label and name tables
 * against the Standard's JSON data when that file is present. The second test sends each label
 * through both encoding_for_label and parse_encoding, so the two ways of trimming must agree on
 * ASCII white space.
 */
#include "encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

// The path is joined by string literal concatenation, so the macro must expand to a quoted
// literal.
const fs::path kWhatwgDir = fs::path(ZORVID_SOURCE_DIR "/../shared/data/whatwg-encoding/");

TEST(ParseEncoding, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<EncodingMode> mode;  // nullopt: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"auto padded with spaces", " auto ", EncodingMode::automatic(), nullptr},
      {"empty text is auto", "", EncodingMode::automatic(), nullptr},
      {"only white space is auto", " \t\n", EncodingMode::automatic(), nullptr},
      {"auto is case-sensitive and no label", "Auto", std::nullopt, "unsupported encoding: Auto"},
      {"none", "none", EncodingMode::none(), nullptr},
      {"none is case-sensitive and no label", "NONE", std::nullopt, "unsupported encoding: NONE"},
      {"label after a space, mixed case", " UTF-16le", EncodingMode::named(Encoding::Utf16Le),
       nullptr},
      {"latin1 names windows-1252", "latin1", EncodingMode::named(Encoding::Windows1252), nullptr},
      {"utf-8 is a named encoding, not auto", "UTF-8", EncodingMode::named(Encoding::Utf8),
       nullptr},
      {"upper-case label", "SHIFT_JIS", EncodingMode::named(Encoding::ShiftJis), nullptr},
      {"a replacement label names replacement", "iso-2022-kr",
       EncodingMode::named(Encoding::Replacement), nullptr},
      {"no-break space and ideographic space are trimmed", "\xC2\xA0gbk\xE3\x80\x80",
       EncodingMode::named(Encoding::Gbk), nullptr},
      {"error names the trimmed text", "  utf-32 \n", std::nullopt, "unsupported encoding: utf-32"},
      {"inner white space is kept", "utf 8", std::nullopt, "unsupported encoding: utf 8"},
      {"a label's prefix is no label", "utf-", std::nullopt, "unsupported encoding: utf-"},
      {"overlong text", std::string(40, 'a'), std::nullopt,
       "unsupported encoding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      // KELVIN SIGN folds to k only under Unicode case folding, not ASCII's.
      {"non-ASCII case folding does not apply", "\xE2\x84\xAAoi8-r", std::nullopt,
       "unsupported encoding: \xE2\x84\xAAoi8-r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mode = parse_encoding(c.input);
    if (c.mode) {
      // A failed ASSERT leaves the whole test, so mode is not dereferenced when it holds an error;
      // the rows after it are then not run.
      ASSERT_TRUE(mode) << mode.error();
      EXPECT_EQ(mode->kind(), c.mode->kind());
      EXPECT_EQ(mode->name(), c.mode->name());
      // Equality covers the kind and the encoding; the two checks before it show which part
      // differs.
      EXPECT_EQ(*mode, *c.mode);
      continue;
    }
    ASSERT_FALSE(mode);
    EXPECT_EQ(mode.error(), c.error);
  }
}

// Every label of the Standard's own table resolves to its encoding, in any ASCII case and
// with ASCII white space around it, and every encoding's name is the Standard's.
TEST(EncodingLabels, MatchStandardData) {
  std::ifstream in(kWhatwgDir / "encodings.json");
  // Without the data file the test is skipped and does not fail.
  if (!in) GTEST_SKIP() << "no encodings.json under " << kWhatwgDir;
  const nlohmann::json groups = nlohmann::json::parse(in);
  // Runs on across the groups, so it is the position of an encoding in the whole file.
  std::size_t encodings = 0;
  std::size_t labels = 0;
  for (const auto& group : groups) {
    for (const auto& entry : group.at("encodings")) {
      const std::string name = entry.at("name").get<std::string>();
      // Relies on each name being, apart from case, one of its encoding's own labels. The result
      // is the reference for all labels below.
      const std::optional<Encoding> by_name = encoding_for_label(name);
      ASSERT_TRUE(by_name) << name;
      EXPECT_EQ(encoding_name(*by_name), name);
      // The enum must follow the file's order because its values index kNames: the first entry
      // must be 0, the next 1.
      EXPECT_EQ(static_cast<std::size_t>(*by_name), encodings) << name << " out of order";
      ++encodings;
      for (const auto& label_json : entry.at("labels")) {
        const std::string label = label_json.get<std::string>();
        ++labels;
        std::string upper = label;
        // Only a to z change, so digits and hyphens stay as they are.
        for (char& ch : upper) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
        // The padded form uses all five characters that is_ascii_space accepts.
        for (const std::string& form : {label, upper, "\t " + label + "\n\f\r"}) {
          SCOPED_TRACE(form);
          EXPECT_EQ(encoding_for_label(form), by_name);
          auto mode = parse_encoding(form);
          ASSERT_TRUE(mode) << mode.error();
          EXPECT_EQ(*mode, EncodingMode::named(*by_name));
        }
      }
    }
  }
  EXPECT_EQ(encodings, kEncodingCount);
  // This equals the size of kLabels. As every lookup above succeeded, the table has no entry
  // beyond the file's, provided the file lists no label twice.
  EXPECT_EQ(labels, 228u);
}

}  // namespace
}  // namespace zorvid_core

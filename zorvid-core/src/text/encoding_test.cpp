/*
 * Tests how encoding names are parsed and how bytes become UTF-8 text, measured against
 * hand-written rows, seeded random input, the WHATWG data files and Node's TextDecoder. The
 * helpers hex, utf8 and bytes_of do not call the code under test, so a mistake there cannot also
 * slip into the expected values. The index tests turn each pointer of a data file back into the
 * bytes that reach it, decode those bytes and compare the result with the listed code point. The
 * Node comparison writes its inputs to a file, runs a script over them and reads the answers back
 * in the same order. Table tests put the row's name into SCOPED_TRACE, so a failure says which row
 * it came from.
 */
#include "text/encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/reference_data.h"

namespace zorvid_core {
namespace {

namespace fs = std::filesystem;

// Set during static initialisation, before any test runs, so reference_data_dir() must not depend
// on set-up done in main or in a fixture.
const fs::path kWhatwgDir = zorvid_testing::reference_data_dir() / "whatwg-encoding/";

// Two digits a byte with spaces between, so C3 A9 prints as "C3 A9". Comparing these strings
// instead of raw text keeps control and ill-formed bytes readable in a failure message.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // Where char is signed, a byte from 80 up is negative and the shift below would index before
    // kDigits; the cast keeps b in 0 to 255.
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A second encoder, independent of append_utf8, which is tested against it. It picks the length by
// size and checks nothing else: U+20AC gives E2 82 AC, and the surrogate U+D800 gives ED A0 80.
// The surrogate tests rely on that, so do not add a range check.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Builds input from numbers, zero bytes included, which a plain string literal would cut short.
// Each value is narrowed to one byte, so callers must keep their arithmetic within 0 to 255.
std::string bytes_of(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out += static_cast<char>(v);
  return out;
}

// Three bytes long. The fix-up tests count on that length when they work out how far a repair
// shifts the text.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// pointer -> code point of one of the Standard's index files; empty when it is absent.
std::map<std::uint32_t, char32_t> load_index(const std::string& name) {
  // Ordered by pointer, which the gb18030 ranges test needs: it takes the entry after a range's
  // start as the start of the next range.
  std::map<std::uint32_t, char32_t> index;
  std::ifstream in(kWhatwgDir / ("index-" + name + ".txt"));
  std::string line;
  while (std::getline(in, line)) {
    // The index files open with comment lines marked by # and hold blank lines; neither carries an
    // entry.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::uint32_t pointer = 0;
    std::string code_point;
    // Takes the first two fields and leaves the rest of the line, the character itself and its
    // name, unread.
    fields >> pointer >> code_point;
    // Base 16 lets stoul accept the 0x prefix the files use, so 0x00E9 becomes E9. Text that is
    // not a number makes it throw, which fails the test instead of storing a wrong entry.
    index[pointer] = static_cast<char32_t>(std::stoul(code_point, nullptr, 16));
  }
  return index;
}

// Dereferences without a check, so the label must be a known one. It serves the literal labels of
// the ErrorHandling table.
Encoding named(std::string_view label) { return *encoding_for_label(label); }

TEST(ParseEncoding, Table) {
  struct Case {
    const char* name;
    std::string input;
    // Says which half of the loop judges the row: with a value the parse must succeed and match
    // it, without one it must fail and show the error text.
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
      ASSERT_TRUE(mode) << mode.error().display();
      EXPECT_EQ(mode->kind(), c.mode->kind());
      EXPECT_EQ(mode->name(), c.mode->name());
      // Kind and name are compared first because they say in a failure what differs; equality is
      // then checked as an operation of its own.
      EXPECT_EQ(*mode, *c.mode);
      continue;
    }
    // An ASSERT leaves the whole test function, so the rows after a failing one do not run. It is
    // needed here because the next line reads the error, which exists only after a failed parse.
    ASSERT_FALSE(mode);
    EXPECT_EQ(mode.error().display(), c.error);
  }
}

// The server's search request carries the mode by name(); parsing it must give the mode back.
TEST(ParseEncoding, NameRoundTrips) {
  // Starts with the two modes that name no encoding; the loop adds one for each enumerator, which
  // makes 42 in all.
  std::vector<EncodingMode> modes = {EncodingMode::automatic(), EncodingMode::none()};
  for (std::size_t e = 0; e < kEncodingCount; ++e) {
    // The cast is valid because the enumerators run without gaps from 0 to kEncodingCount - 1.
    modes.push_back(EncodingMode::named(static_cast<Encoding>(e)));
  }
  for (const EncodingMode& mode : modes) {
    SCOPED_TRACE(mode.name());
    auto parsed = parse_encoding(mode.name());
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, mode);
  }
}

// Every label of the Standard's own table resolves to its encoding, in any ASCII case and
// with ASCII white space around it, and every encoding's name is the Standard's.
TEST(EncodingLabels, MatchStandardData) {
  std::ifstream in(kWhatwgDir / "encodings.json");
  if (!in) ZORVID_MISSING_REFERENCE_DATA("no encodings.json under " << kWhatwgDir);
  const nlohmann::json groups = nlohmann::json::parse(in);
  // Does two jobs: it counts the encodings for the total at the end and, before each increment, is
  // the enumerator value the current entry must have.
  std::size_t encodings = 0;
  std::size_t labels = 0;
  for (const auto& group : groups) {
    for (const auto& entry : group.at("encodings")) {
      const std::string name = entry.at("name").get<std::string>();
      // Works because an encoding's own name, taken without regard to case, is also one of its
      // labels.
      const std::optional<Encoding> by_name = encoding_for_label(name);
      ASSERT_TRUE(by_name) << name;
      EXPECT_EQ(encoding_name(*by_name), name);
      // The enum must keep the order of encodings.json, since the compiled tables are indexed by
      // it. UTF-8 comes first and must be 0, IBM866 second and must be 1; an enumerator moved or
      // inserted out of place fails here by name.
      EXPECT_EQ(static_cast<std::size_t>(*by_name), encodings) << name << " out of order";
      ++encodings;
      for (const auto& label_json : entry.at("labels")) {
        const std::string label = label_json.get<std::string>();
        ++labels;
        std::string upper = label;
        // Moves only a to z, 32 places down to A to Z; digits, hyphens, underscores and colons in
        // labels stay as they are.
        for (char& ch : upper) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
        // The third form surrounds the label with the five ASCII white-space characters: tab,
        // space, line feed, form feed and carriage return.
        for (const std::string& form : {label, upper, "\t " + label + "\n\f\r"}) {
          SCOPED_TRACE(form);
          EXPECT_EQ(encoding_for_label(form), by_name);
          auto mode = parse_encoding(form);
          ASSERT_TRUE(mode) << mode.error().display();
          EXPECT_EQ(*mode, EncodingMode::named(*by_name));
        }
      }
    }
  }
  EXPECT_EQ(encodings, kEncodingCount);
  // Equal to the declared size of kLabels. A label added to or dropped from the data file
  // therefore shows up here, even if the labels that remain all resolve.
  EXPECT_EQ(labels, 228u);
}

TEST(ValidateUtf8, StopsAtTheFirstMaximalIllFormedSubsequence) {
  struct Case {
    const char* name;
    std::string input;
    // The pair is the offset of the first error and the number of bytes it covers. A length of 0
    // means that the input ended inside a sequence more bytes could still have completed.
    std::optional<Utf8Error> error;
  };
  // The length counts the bytes that could still have begun a character. In ED A0 80 the byte A0
  // may not follow ED, so the error is 1 byte long; in 61 E2 82 28 the pair E2 82 is a good start
  // broken by the parenthesis, giving offset 1 and length 2. When the same kind of prefix runs
  // into the end, as in "ab" plus F0 9F 98, the result is offset 2 and length 0.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ASCII longer than a word", std::string(40, 'x'), std::nullopt},
      {"every length of sequence", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"bad byte after 20 ASCII bytes", std::string(20, 'x') + "\xFF", Utf8Error{20, 1}},
      {"continuation byte alone", "\x80", Utf8Error{0, 1}},
      {"overlong lead C0", "\xC0\xAF", Utf8Error{0, 1}},
      {"overlong three-byte form", "\xE0\x80\x80", Utf8Error{0, 1}},
      {"surrogate", "\xED\xA0\x80", Utf8Error{0, 1}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"lead F5", "\xF5\x80", Utf8Error{0, 1}},
      {"three-byte sequence broken at its third byte", "a\xE2\x82(", Utf8Error{1, 2}},
      {"four-byte sequence broken at its fourth byte", "\xF0\x9F\x98z", Utf8Error{0, 3}},
      {"truncated at the end", "ab\xF0\x9F\x98", Utf8Error{2, 0}},
      {"lone lead at the end", "\xC3", Utf8Error{0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_utf8(c.input), c.error);
  }
}

// Long inputs are checked in chunks: an error, or a sequence cut by the end, is found at its
// place wherever it falls relative to a chunk.
TEST(ValidateUtf8, ErrorsAtEveryOffsetOfALongText) {
  // ASCII, two-, three- and four-byte characters in turn, 10 bytes a round.
  std::string text;
  // Offsets at which a character starts. Errors are inserted only there, because inside a
  // character they would break that character too and the reported offset would no longer be the
  // point of insertion. Twelve rounds of 10 bytes give 120 bytes and 48 offsets.
  std::vector<std::size_t> boundaries;
  for (int round = 0; round < 12; ++round) {
    for (const char* ch : {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
      boundaries.push_back(text.size());
      text += ch;
    }
  }
  // Makes sure the unbroken text passes, so the errors found below come from the inserted bytes
  // alone.
  ASSERT_TRUE(is_valid_utf8(text));
  for (std::size_t at : boundaries) {
    SCOPED_TRACE(at);
    std::string bad = text;
    // FF occurs nowhere in UTF-8, so it is an error of length 1 whatever follows it.
    bad.insert(at, "\xFF");
    EXPECT_EQ(validate_utf8(bad), (Utf8Error{at, 1}));
    bad = text;
    // E2 82 starts a three-byte character and the parenthesis breaks it, so the error covers 2
    // bytes. Without the parenthesis the next character of the text would decide where the
    // sequence breaks.
    bad.insert(at, "\xE2\x82(");
    EXPECT_EQ(validate_utf8(bad), (Utf8Error{at, 2}));
    // Here the text is cut at the offset instead of being continued, so the unfinished sequence is
    // the last thing in the input and the length must be 0.
    EXPECT_EQ(validate_utf8(text.substr(0, at) + "\xF0\x9F\x98"), (Utf8Error{at, 0}));
    EXPECT_EQ(validate_utf8(text.substr(0, at) + "\xE2"), (Utf8Error{at, 0}));
  }
}

TEST(LossyUtf8, RepairAndFixups) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
    // Each point pairs the offset of an inserted U+FFFD in the repaired text with the total growth
    // up to and including it. Replacing one byte adds 2, replacing two adds 1, replacing three
    // adds 0, and the sums run on: two bad bytes in a row give {0, 2} and {3, 4}.
    std::vector<FixupPoint> points;
    // (text offset, source offset) pairs that to_source_offset must give.
    std::vector<std::pair<std::size_t, std::size_t>> offsets;
  };
  const std::string fffd(kFffd);
  // With "a", FF, "b" the text is 5 bytes long and has the point {1, 2}. Offsets 1 to 3 lie in the
  // U+FFFD and map to the bad byte at 1; offset 4 is past it and maps to 4 - 2 = 2, the "b"; the
  // end, 5, maps to 3. The literal is split because a hex escape takes in all hex digits that
  // follow, so "\xFFb" would be read as one escape.
  const Case cases[] = {
      {"valid input is copied", "a\xC3\xA9", "a\xC3\xA9", {}, {{0, 0}, {3, 3}}},
      {"one bad byte",
       "a\xFF"
       "b",
       "a" + fffd + "b",
       {{1, 2}},
       {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 3}}},
      {"truncated sequence at the end", "a\xE2\x82", "a" + fffd, {{1, 1}}, {{1, 1}, {4, 3}}},
      {"two bad bytes in a row",
       "\xFF\xFE",
       fffd + fffd,
       {{0, 2}, {3, 4}},
       {{0, 0}, {2, 0}, {3, 1}, {5, 1}, {6, 2}}},
      {"three-byte prefix replaced whole",
       "\xF0\x9F\x98z",
       fffd + "z",
       {{0, 0}},
       {{0, 0}, {3, 3}, {4, 4}}},
      {"bad second byte: only the lead is replaced",
       "\xE2(\xA1",
       fffd + "(" + fffd,
       {{0, 2}, {4, 4}},
       {{3, 1}, {4, 2}, {7, 3}}},
      {"surrogate is three errors",
       "\xED\xA0\x80",
       fffd + fffd + fffd,
       {{0, 2}, {3, 4}, {6, 6}},
       {{0, 0}, {3, 1}, {6, 2}, {9, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossyFixups fixups;
    const std::string text = lossy_utf8_into(c.input, &fixups);
    EXPECT_EQ(hex(text), hex(c.text));
    EXPECT_EQ(fixups.points, c.points);
    // Without a list to fill, the repair must still give the same text.
    EXPECT_EQ(lossy_utf8_into(c.input, nullptr), text);
    for (const auto& [text_offset, source_offset] : c.offsets) {
      EXPECT_EQ(fixups.to_source_offset(text_offset), source_offset) << "offset " << text_offset;
    }
  }
}

// On random malformed input the map sends every byte of the repaired text that is not part
// of a U+FFFD to the same byte of the source, and never goes backwards.
TEST(LossyUtf8, FixupsMapEveryKeptByteToItsSource) {
  // A fixed seed, so a failing round comes back on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string source;
    for (std::size_t n = rng() % 120; n > 0; --n) {
      // One byte in four is arbitrary, one in four is a continuation byte and half are letters.
      // Stray and broken sequences are thus frequent, with kept text between them to check the map
      // on.
      const unsigned kind = rng() % 4;
      source += kind == 0   ? static_cast<char>(rng() % 256)
                : kind == 1 ? static_cast<char>(0x80 + rng() % 64)
                            : static_cast<char>('a' + rng() % 26);
    }
    LossyFixups fixups;
    const std::string text = lossy_utf8_into(source, &fixups);
    ASSERT_TRUE(is_valid_utf8(text)) << hex(source);
    // Marks the bytes that belong to an inserted U+FFFD. A U+FFFD already present in the source
    // has no point, stays unmarked and is checked like other kept text.
    std::vector<bool> in_replacement(text.size() + 1, false);
    for (const FixupPoint& p : fixups.points) {
      // Each point must sit exactly on the first byte of a replacement, which also makes the three
      // marks set below stay inside the vector.
      ASSERT_EQ(text.substr(p.text_offset, 3), kFffd) << hex(source);
      for (std::size_t k = 0; k < 3; ++k) in_replacement[p.text_offset + k] = true;
    }
    std::size_t previous = 0;
    // Runs one past the last byte, since the end of a range is an offset that callers may map as
    // well.
    for (std::size_t j = 0; j <= text.size(); ++j) {
      const std::size_t mapped = fixups.to_source_offset(j);
      ASSERT_GE(mapped, previous) << hex(source) << " offset " << j;
      ASSERT_LE(mapped, source.size());
      previous = mapped;
      if (j < text.size() && !in_replacement[j]) {
        // Outside a replacement the byte must be the same on both sides. A growth that is off by
        // one is caught here even where the offsets still rise.
        ASSERT_EQ(text[j], source[mapped]) << hex(source) << " offset " << j;
      }
    }
    // The end of the text must map to the end of the source, even when the last bytes were
    // replaced by something longer.
    EXPECT_EQ(fixups.to_source_offset(text.size()), source.size()) << hex(source);
  }
}

// A repair into a list that already holds points appends its own after them.
TEST(LossyUtf8, AppendsToAGivenList) {
  LossyFixups fixups;
  fixups.points.push_back({0, 2});
  EXPECT_EQ(lossy_utf8_into("ab\xFF", &fixups), "ab\xEF\xBF\xBD");
  // Each repair's shifts start from 0: the points describe the repair's own text.
  EXPECT_EQ(fixups.points, (std::vector<FixupPoint>{{0, 2}, {2, 2}}));
}

TEST(DecodeBytes, ByteOrderMarksAndModes) {
  struct Case {
    const char* name;
    std::string input;
    EncodingMode mode;
    std::string expected;
    // True when decoding had to build a new string, false when the result is a view into the
    // input.
    bool owned;
    // What borrows_whole_input must foretell for the same input and mode. It is narrower than not
    // being owned: after a stripped UTF-8 mark the result is still a view, but not of the whole
    // input, so both flags are false.
    bool borrows_whole;
  };
  const auto utf8_mode = EncodingMode::named(Encoding::Utf8);
  const auto latin1 = EncodingMode::named(Encoding::Windows1252);
  const auto utf16le = EncodingMode::named(Encoding::Utf16Le);
  // Inputs with a zero byte are built with an explicit length, because the constructor from a bare
  // literal would stop at the zero. FF FE 41 00, for example, needs the length 4 to keep its
  // second UTF-16 unit byte.
  const Case cases[] = {
      {"auto, no mark", "abc", EncodingMode::automatic(), "abc", false, true},
      {"auto, empty", "", EncodingMode::automatic(), "", false, true},
      {"EF BB is no mark", "\xEF\xBB", EncodingMode::automatic(), "\xEF\xBB", false, true},
      {"auto strips a UTF-8 mark",
       "\xEF\xBB\xBF"
       "A",
       EncodingMode::automatic(), "A", false, false},
      {"auto, invalid UTF-8 is not validated here",
       "\xFF"
       "A",
       EncodingMode::automatic(),
       "\xFF"
       "A",
       false, true},
      {"auto transcodes UTF-16LE after its mark",
       std::string("\xFF\xFE"
                   "A\0",
                   4),
       EncodingMode::automatic(), "A", true, false},
      {"auto transcodes UTF-16BE after its mark", std::string("\xFE\xFF\0A", 4),
       EncodingMode::automatic(), "A", true, false},
      {"FF FE 00 00 is a UTF-16LE mark and a zero unit", std::string("\xFF\xFE\0\0", 4),
       EncodingMode::automatic(), std::string(1, '\0'), true, false},
      {"the mark wins over a named encoding",
       "\xEF\xBB\xBF"
       "A",
       latin1, "A", false, false},
      {"a UTF-16BE mark wins over UTF-16LE", std::string("\xFE\xFF\0A", 4), utf16le, "A", true,
       false},
      {"none keeps the mark",
       "\xEF\xBB\xBF"
       "A",
       EncodingMode::none(),
       "\xEF\xBB\xBF"
       "A",
       false, true},
      {"named UTF-8 is a view", "\xC3\xA9", utf8_mode, "\xC3\xA9", false, true},
      {"named legacy encoding is transcoded", "\x80", latin1, "\xE2\x82\xAC", true, false},
      {"named legacy encoding, ASCII only, still owned", "abc", latin1, "abc", true, false},
      {"named UTF-16LE without a mark", std::string("A\0", 2), utf16le, "A", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedBytes decoded = decode_bytes(c.input, c.mode);
    EXPECT_EQ(hex(decoded.view()), hex(c.expected));
    EXPECT_EQ(decoded.is_owned(), c.owned);
    EXPECT_EQ(borrows_whole_input(c.input, c.mode), c.borrows_whole);
    if (!decoded.is_owned() && !decoded.view().empty()) {
      // Only leading bytes are stripped, so a view must end exactly where the input ends, with or
      // without a mark. Comparing the ends covers both cases with one check. Empty views are left
      // out because their pointer need not mean anything.
      EXPECT_EQ(decoded.view().data() + decoded.view().size(), c.input.data() + c.input.size())
          << "a view must point into the input";
    }
  }
}

TEST(DecodeForIndex, MarksAndBinaryProbe) {
  // Invalid UTF-8 (an FF near the end) whose first zero byte is at `nul_at`.
  const auto invalid_with_nul_at = [](std::size_t nul_at) {
    // Leaves 99 bytes after the zero byte, so the FF set on the second to last place does not
    // overwrite it and the input is invalid for either position tried.
    std::string bytes(nul_at + 100, 'x');
    bytes[nul_at] = '\0';
    bytes[bytes.size() - 2] = '\xFF';
    return bytes;
  };
  {
    SCOPED_TRACE("valid UTF-8 is a view of the input");
    const std::string input = "abc\n";
    const DecodedBytes d = decode_for_index(input);
    EXPECT_FALSE(d.is_owned());
    // Equal pointers prove that nothing was copied; equal text would not.
    EXPECT_EQ(d.view().data(), input.data());
  }
  {
    SCOPED_TRACE("valid UTF-8 with zero bytes is returned unchanged");
    const std::string input("a\0b", 3);
    const DecodedBytes d = decode_for_index(input);
    EXPECT_FALSE(d.is_owned());
    EXPECT_EQ(d.view(), input);
  }
  {
    SCOPED_TRACE("a UTF-8 mark is not indexed");
    const std::string input = "\xEF\xBB\xBFneedle";
    const DecodedBytes d = decode_for_index(input);
    EXPECT_FALSE(d.is_owned());
    EXPECT_EQ(d.view(), "needle");
  }
  {
    SCOPED_TRACE("UTF-16LE with a mark is transcoded");
    // After the mark come the units 006E, 0065 and 20AC with their low bytes first, so the last
    // two bytes, AC 20, are the euro sign.
    const std::string input("\xFF\xFEn\0e\0\xAC\x20", 8);
    const DecodedBytes d = decode_for_index(input);
    EXPECT_TRUE(d.is_owned());
    EXPECT_EQ(d.view(), "ne\xE2\x82\xAC");
  }
  {
    SCOPED_TRACE("invalid UTF-8 without zero bytes is repaired");
    const DecodedBytes d = decode_for_index(
        "a\xFF"
        "b");
    EXPECT_TRUE(d.is_owned());
    EXPECT_EQ(d.view(),
              "a\xEF\xBF\xBD"
              "b");
  }
  {
    SCOPED_TRACE("invalid UTF-8 with a zero byte at 8191 is indexed raw");
    // Offset 8191 is the last of the first 8192 bytes. A zero byte there makes invalid input count
    // as binary, and it comes back as an unrepaired view.
    const std::string input = invalid_with_nul_at(8191);
    const DecodedBytes d = decode_for_index(input);
    EXPECT_FALSE(d.is_owned());
    EXPECT_EQ(d.view(), input);
  }
  {
    SCOPED_TRACE("invalid UTF-8 whose first zero byte is at 8192 is repaired");
    // One byte further on, the zero lies outside the probe, so the same kind of input is treated
    // as damaged text and repaired.
    const std::string input = invalid_with_nul_at(8192);
    const DecodedBytes d = decode_for_index(input);
    EXPECT_TRUE(d.is_owned());
    // The single FF becomes the three bytes of U+FFFD, hence 2 bytes more.
    EXPECT_EQ(d.view().size(), input.size() + 2);
    EXPECT_TRUE(is_valid_utf8(d.view()));
  }
  {
    SCOPED_TRACE("the probe counts from after a stripped UTF-8 mark");
    // The zero byte sits at 8194 in the input but at 8191 after the mark. Counting from the start
    // of the input would put it outside the probe and lead to a repair.
    const std::string input = "\xEF\xBB\xBF" + invalid_with_nul_at(8191);
    const DecodedBytes d = decode_for_index(input);
    EXPECT_FALSE(d.is_owned());
    EXPECT_EQ(d.view(), std::string_view(input).substr(3));
  }
}

TEST(DecodeWithFixups, TextAndOffsetMap) {
  {
    SCOPED_TRACE("valid text is copied with no fix-ups");
    const DecodedText d = decode_with_fixups("abc", EncodingMode::automatic());
    EXPECT_EQ(d.text, "abc");
    EXPECT_TRUE(d.fixups.empty());
  }
  {
    SCOPED_TRACE("source offsets count from after a UTF-8 mark");
    // The FF is at offset 4 of the input, but at 1 once the three mark bytes are gone, and the
    // point records that 1. A caller who needs a position in the file must add the length of the
    // mark.
    const DecodedText d = decode_with_fixups(
        "\xEF\xBB\xBF"
        "a\xFF"
        "b",
        EncodingMode::automatic());
    EXPECT_EQ(d.text,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(d.fixups.points, (std::vector<FixupPoint>{{1, 2}}));
    // Text offset 4 is the "b": less the growth of 2 it gives source offset 2, again counted from
    // after the mark.
    EXPECT_EQ(d.fixups.to_source_offset(4), 2u);
  }
  {
    SCOPED_TRACE("transcoded text has no fix-ups, even with replacements");
    // The FF FE mark overrides the windows-1252 asked for, and the unit D800 is a lead surrogate
    // with nothing after it, so one U+FFFD comes out. It stems from transcoding, not from a UTF-8
    // repair, and leaves no point.
    const DecodedText d = decode_with_fixups(std::string("\xFF\xFE\x00\xD8", 4),
                                             EncodingMode::named(Encoding::Windows1252));
    EXPECT_EQ(d.text, "\xEF\xBF\xBD");
    EXPECT_TRUE(d.fixups.empty());
  }
  {
    SCOPED_TRACE("none repairs invalid bytes too: the searched text is always UTF-8");
    // With none, the mark is ordinary text and stays, so the FF keeps its offset 3 and the point
    // is {3, 2}.
    const DecodedText d = decode_with_fixups("\xEF\xBB\xBF\xFF", EncodingMode::none());
    EXPECT_EQ(d.text, "\xEF\xBB\xBF\xEF\xBF\xBD");
    EXPECT_EQ(d.fixups.points, (std::vector<FixupPoint>{{3, 2}}));
  }
}

TEST(DecodeOwnedWithFixups, ReusesAValidBuffer) {
  {
    SCOPED_TRACE("valid UTF-8 becomes the text without a copy");
    // Long enough to live on the heap. A short string would be held inside the string object
    // itself, and moving it would change its address even without a needless copy.
    std::string buffer(4096, 'x');
    // Must be read before the move, since the moved-from string no longer has a defined content.
    const char* data = buffer.data();
    const DecodedText d = decode_owned_with_fixups(std::move(buffer), EncodingMode::automatic());
    EXPECT_EQ(d.text.data(), data);
    EXPECT_EQ(d.text.size(), 4096u);
    EXPECT_TRUE(d.fixups.empty());
  }
  {
    SCOPED_TRACE("invalid UTF-8 is repaired with fix-ups");
    const DecodedText d = decode_owned_with_fixups(
        "a\xFF"
        "b",
        EncodingMode::automatic());
    EXPECT_EQ(d.text,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(d.fixups.points, (std::vector<FixupPoint>{{1, 2}}));
  }
  {
    SCOPED_TRACE("a mark leads to decoding");
    const DecodedText d =
        decode_owned_with_fixups(std::string("\xFE\xFF\0A", 4), EncodingMode::automatic());
    EXPECT_EQ(d.text, "A");
    EXPECT_TRUE(d.fixups.empty());
  }
  {
    SCOPED_TRACE("a named legacy encoding transcodes");
    // A4 is the euro sign in ISO-8859-15 but the currency sign in windows-1252, so the result also
    // shows that the right table was chosen.
    const DecodedText d =
        decode_owned_with_fixups("\xA4", EncodingMode::named(Encoding::Iso8859_15));
    EXPECT_EQ(d.text, "\xE2\x82\xAC");
  }
}

// Every pointer of every single-byte index: byte 0x80 + pointer decodes to its code point,
// and every byte the index leaves out decodes to U+FFFD.
TEST(EncodingTables, SingleByteIndexesMatchStandardData) {
  // Checked up front because load_index returns an empty map for an absent file, which would
  // otherwise show up as a failed assertion for each encoding.
  if (!fs::exists(kWhatwgDir / "index-windows-1252.txt")) {
    ZORVID_MISSING_REFERENCE_DATA("no index files under " << kWhatwgDir);
  }
  // Relies on the single-byte encodings standing together in the enum: IBM866 to x-mac-cyrillic
  // are the values 1 to 28, one for each row of kSingleByte.
  for (auto e = static_cast<std::size_t>(Encoding::Ibm866);
       e <= static_cast<std::size_t>(Encoding::XMacCyrillic); ++e) {
    const auto encoding = static_cast<Encoding>(e);
    std::string name(encoding_name(encoding));
    // The index files are named in lower case while encoding names have capitals, as in
    // ISO-8859-2. The inner cast is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The two encodings share one index, so there is no file under the longer name.
    if (name == "iso-8859-8-i") name = "iso-8859-8";
    SCOPED_TRACE(name);
    const auto index = load_index(name);
    ASSERT_FALSE(index.empty());
    for (unsigned pointer = 0; pointer < 128; ++pointer) {
      const std::string input(1, static_cast<char>(0x80 + pointer));
      const auto it = index.find(pointer);
      // An entry missing from the file is an expectation too: that byte must give U+FFFD, so an
      // extra entry in the compiled table fails as well.
      const std::string expected = it == index.end() ? std::string(kFffd) : utf8(it->second);
      EXPECT_EQ(hex(transcode_to_utf8(input, encoding)), hex(expected)) << "pointer " << pointer;
    }
    // The index covers 80 to FF only; the bytes 00 to 7F, the zero byte among them, must pass
    // through unchanged.
    std::string ascii;
    for (int b = 0; b < 0x80; ++b) ascii += static_cast<char>(b);
    EXPECT_EQ(transcode_to_utf8(ascii, encoding), ascii);
  }
}

// Every pointer of every multi-byte index decodes, in every encoding that uses the index,
// from the byte sequence the Standard's decoder turns into that pointer.
TEST(EncodingTables, MultiByteIndexesMatchStandardData) {
  if (!fs::exists(kWhatwgDir / "index-jis0208.txt")) {
    ZORVID_MISSING_REFERENCE_DATA("no index files under " << kWhatwgDir);
  }
  struct Use {
    const char* name;
    const char* index;
    Encoding encoding;
    // The bytes of a pointer, or empty when the encoding cannot reach it.
    std::string (*bytes)(std::uint32_t pointer);
  };
  // Each lead byte has 190 trail bytes, 40 to 7E and 80 to FE, skipping 7F. Pointer 62 gives 81
  // 7E, pointer 63 adds 41 instead of 40 and gives 81 80, and pointer 190 starts the next lead
  // with 82 40.
  const auto gb_two = [](std::uint32_t p) {
    const std::uint32_t trail = p % 190;
    return bytes_of({p / 190 + 0x81, trail < 0x3F ? trail + 0x40 : trail + 0x41});
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Use; one
  // that captured a variable would not compile here.
  const Use uses[] = {
      {"gb18030 two bytes", "gb18030", Encoding::Gb18030, gb_two},
      {"GBK two bytes", "gb18030", Encoding::Gbk, gb_two},
      {"Big5", "big5", Encoding::Big5,
       [](std::uint32_t p) {
         // Each lead has 157 trails, 40 to 7E and then A1 to FE. The 62 bridges the gap: trail 62
         // gives 7E and trail 63 gives A1. The first listed pointer, 942, is 6 times 157 and so
         // becomes 87 40.
         const std::uint32_t trail = p % 157;
         return bytes_of({p / 157 + 0x81, trail < 0x3F ? trail + 0x40 : trail + 0x62});
       }},
      {"EUC-JP jis0208", "jis0208", Encoding::EucJp,
       [](std::uint32_t p) {
         // The index goes on past 94 rows of 94, but two bytes from A1 to FE cannot express more
         // than 8836 pointers. The rest are left to Shift_JIS.
         return p < 94 * 94 ? bytes_of({p / 94 + 0xA1, p % 94 + 0xA1}) : std::string();
       }},
      {"EUC-JP jis0212", "jis0212", Encoding::EucJp,
       [](std::uint32_t p) {
         // The 8F prefix selects jis0212. Its first listed pointer, 108, is row 1 and column 14,
         // which gives 8F A2 AF.
         return bytes_of({0x8F, p / 94 + 0xA1, p % 94 + 0xA1});
       }},
      {"ISO-2022-JP jis0208", "jis0208", Encoding::Iso2022Jp,
       [](std::uint32_t p) {
         // The escape sequence switches the decoder to two-byte characters, and each input starts
         // anew in ASCII, so it has to stand before every pair. The pair uses 21 to 7E, the EUC-JP
         // bytes without their high bit.
         return p < 94 * 94 ? "\x1B$B" + bytes_of({p / 94 + 0x21, p % 94 + 0x21}) : std::string();
       }},
      {"Shift_JIS jis0208", "jis0208", Encoding::ShiftJis,
       [](std::uint32_t p) {
         // Leads 0 to 30 become 81 to 9F. From 31 on they become E0 and up, because A1 to DF are
         // single-byte katakana: pointer 31 * 188 = 5828 gives E0 40. The trail skips 7F in the
         // same way as in gb_two.
         const std::uint32_t lead = p / 188;
         const std::uint32_t trail = p % 188;
         // The decoder maps these pointers to the Private Use Area instead.
         if (p >= 8836 && p <= 10715) return std::string();
         return bytes_of(
             {lead < 0x1F ? lead + 0x81 : lead + 0xC1, trail < 0x3F ? trail + 0x40 : trail + 0x41});
       }},
      {"EUC-KR", "euc-kr", Encoding::EucKr,
       [](std::uint32_t p) {
         // Trails run from 41 to FE without a gap, 190 to a lead, so pointer 0 is 81 41 and no
         // second branch is needed.
         return bytes_of({p / 190 + 0x81, p % 190 + 0x41});
       }},
  };
  for (const Use& use : uses) {
    SCOPED_TRACE(use.name);
    const auto index = load_index(use.index);
    ASSERT_FALSE(index.empty());
    std::size_t checked = 0;
    for (const auto& [pointer, code_point] : index) {
      const std::string input = use.bytes(pointer);
      // Pointers the encoding cannot reach are passed over and not counted.
      if (input.empty()) continue;
      ++checked;
      ASSERT_EQ(hex(transcode_to_utf8(input, use.encoding)), hex(utf8(code_point)))
          << "pointer " << pointer << " bytes " << hex(input);
    }
    // Guards against a byte function that returns empty for too much, which would let the loop
    // pass with hardly anything compared.
    EXPECT_GT(checked, 6000u);
  }
}

// The gb18030 four-byte ranges: the first and last pointer of every range, and the ends
// of the pointer space.
TEST(EncodingTables, Gb18030RangesMatchStandardData) {
  const auto ranges = load_index("gb18030-ranges");
  if (ranges.empty()) ZORVID_MISSING_REFERENCE_DATA("no index-gb18030-ranges.txt under " << kWhatwgDir);
  // Takes the pointer apart from the last byte to the first, as a number whose places count 10,
  // 126 and 10, so the divisions must stay in this order. Pointer 189000 gives remainders 0 and 0
  // and leaves 150, which becomes 90 30, so the bytes are 90 30 81 30.
  const auto four_bytes = [](std::uint32_t p) {
    const unsigned b4 = p % 10 + 0x30;
    p /= 10;
    const unsigned b3 = p % 126 + 0x81;
    p /= 126;
    return bytes_of({p / 10 + 0x81, p % 10 + 0x30, b3, b4});
  };
  std::vector<std::pair<std::uint32_t, char32_t>> expected;
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    expected.emplace_back(it->first, it->second);
    // For the last entry this is end() and must not be dereferenced. The choice below tests for
    // 189000 first, which is the last range, and so does not touch next in that case.
    const auto next = std::next(it);
    // The last range of the Basic Multilingual Plane ends at 39419, the supplementary
    // planes' range at 1237575.
    const std::uint32_t last = it->first == 189000     ? 1237575
                               : next->first == 189000 ? 39419
                                                       : next->first - 1;
    // Within a range code points rise in step with pointers. For the last range that is 1237575 -
    // 189000 = FFFFF, added to U+10000, which gives U+10FFFF, the highest code point there is.
    expected.emplace_back(last, it->second + (last - it->first));
  }
  for (const auto& [pointer, code_point] : expected) {
    if (pointer == 7457) continue;  // the one pointer outside the ranges' arithmetic
    // GBK is decoded by the gb18030 decoder, so the four-byte forms must work under both names.
    for (Encoding e : {Encoding::Gb18030, Encoding::Gbk}) {
      ASSERT_EQ(hex(transcode_to_utf8(four_bytes(pointer), e)), hex(utf8(code_point)))
          << "pointer " << pointer;
    }
  }
  EXPECT_EQ(transcode_to_utf8(four_bytes(7457), Encoding::Gb18030), utf8(0xE7C7));
  EXPECT_EQ(transcode_to_utf8(four_bytes(39419), Encoding::Gb18030), utf8(0xFFFF));
  // The first two are the ends of the gap between the last pointer of the Basic Multilingual Plane
  // and 189000; the third is one past the last valid pointer. Each must give a single U+FFFD for
  // its four bytes.
  for (std::uint32_t none : {39420u, 188999u, 1237576u}) {
    EXPECT_EQ(transcode_to_utf8(four_bytes(none), Encoding::Gb18030), kFffd) << none;
  }
}

// The error handling of each decoder where the Standard puts bytes back on the stream.
TEST(TranscodeToUtf8, ErrorHandling) {
  struct Case {
    const char* name;
    const char* label;
    std::string input;
    std::string expected;
  };
  const std::string fffd(kFffd);
  // Bytes put back are decoded afresh, which the expected text shows. For 81 30 81 41 in gb18030
  // the fourth byte is wrong: the lead becomes U+FFFD, 30 is read again as "0", and 81 41 now
  // forms a two-byte character, U+4E04. In Big5, A4 30 keeps the "0" because an ASCII byte is put
  // back, while A4 80 is swallowed whole and leaves one U+FFFD.
  const Case cases[] = {
      {"windows-1252 maps 80 to the euro sign", "latin1", "\x80", "\xE2\x82\xAC"},
      {"a byte without a code point", "windows-1253", "a\xAAz", "a" + fffd + "z"},
      {"x-user-defined high bytes", "x-user-defined", "A\x80\xFF", "A\xEF\x9E\x80\xEF\x9F\xBF"},
      {"replacement: one U+FFFD for any input", "iso-2022-kr", "abc\x80", fffd},
      {"replacement: nothing for nothing", "replacement", "", ""},
      {"UTF-16LE surrogate pair", "utf-16le", bytes_of({0x3D, 0xD8, 0x00, 0xDE}),
       "\xF0\x9F\x98\x80"},
      {"UTF-16BE lone trail surrogate", "utf-16be", bytes_of({0xDC, 0x00, 0x00, 0x41}), fffd + "A"},
      {"UTF-16LE lead surrogate before a letter keeps the letter", "utf-16le",
       bytes_of({0x3D, 0xD8, 0x41, 0x00}), fffd + "A"},
      {"UTF-16LE odd trailing byte", "utf-16le", bytes_of({0x41, 0x00, 0x42}), "A" + fffd},
      {"UTF-16LE dangling lead surrogate and odd byte: one error", "utf-16le",
       bytes_of({0x3D, 0xD8, 0x42}), fffd},
      {"gb18030 80 is the euro sign", "gb18030", "\x80", "\xE2\x82\xAC"},
      {"gb18030 FF", "gb18030", "\xFF", fffd},
      {"gb18030 lead then ASCII keeps the ASCII", "gb18030", "\x81 ", fffd + " "},
      {"gb18030 lead then 7F keeps the 7F", "gb18030", "\x81\x7F", fffd + "\x7F"},
      {"gb18030 four bytes", "gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"gb18030 bad fourth byte puts three bytes back", "gb18030",
       "\x81\x30\x81"
       "A",
       fffd + "0\xE4\xB8\x84"},
      {"gb18030 bad third byte puts two bytes back", "gb18030",
       "\x81\x30"
       "A",
       fffd + "0A"},
      {"gb18030 truncated at the end", "gb18030", "a\x81\x30\x81", "a" + fffd},
      {"Big5 pointer 1133 is two code points", "big5", "\x88\x62", "\xC3\x8A\xCC\x84"},
      {"Big5 pointer 1166 is two code points", "big5", "\x88\xA5", "\xC3\xAA\xCC\x8C"},
      {"Big5 supplementary plane", "big5", "\x87\x45", "\xF0\xA7\x89\xA7"},
      {"Big5 lead then ASCII", "big5",
       "\xA4"
       "0",
       fffd + "0"},
      {"Big5 lead then 80 swallows both", "big5", "\xA4\x80", fffd},
      {"EUC-JP half-width katakana", "euc-jp", "\x8E\xB1", "\xEF\xBD\xB1"},
      {"EUC-JP 8E then ASCII", "euc-jp",
       "\x8E"
       "A",
       fffd + "A"},
      {"EUC-JP jis0212 lead then ASCII", "euc-jp",
       "\x8F\xA2"
       "A",
       fffd + "A"},
      {"EUC-JP truncated at the end", "euc-jp", "\xA4", fffd},
      {"ISO-2022-JP kanji", "iso-2022-jp", "\x1B$B\x30\x21\x1B(B!", "\xE4\xBA\x9C!"},
      {"ISO-2022-JP Roman maps backslash and tilde", "iso-2022-jp", "\x1B(J\\~",
       "\xC2\xA5\xE2\x80\xBE"},
      {"ISO-2022-JP katakana", "iso-2022-jp", "\x1B(I\x21", "\xEF\xBD\xA1"},
      {"ISO-2022-JP two escapes in a row", "iso-2022-jp", "\x1B(J\x1B(Ba", fffd + "a"},
      {"ISO-2022-JP unknown escape puts its bytes back", "iso-2022-jp", "\x1B(Z", fffd + "(Z"},
      {"ISO-2022-JP escape at the end", "iso-2022-jp", "a\x1B", "a" + fffd},
      {"ISO-2022-JP escape start and dollar at the end", "iso-2022-jp", "\x1B$", fffd + "$"},
      {"ISO-2022-JP escape cut off in the lead byte state", "iso-2022-jp", "\x1B$B\x1B$",
       fffd + fffd},
      {"ISO-2022-JP trail byte at the end", "iso-2022-jp", "\x1B$B\x30", fffd},
      {"ISO-2022-JP escape in the trail byte", "iso-2022-jp", "\x1B$B\x30\x1B(Ba", fffd + "a"},
      {"ISO-2022-JP shift-out byte", "iso-2022-jp", "\x0E", fffd},
      {"Shift_JIS 80 and A0", "shift_jis", "\x80\xA0", "\xC2\x80" + fffd},
      {"Shift_JIS private use pointer", "shift_jis", "\xF0\x40", "\xEE\x80\x80"},
      {"Shift_JIS lead then ASCII", "shift_jis", "\x81 ", fffd + " "},
      {"EUC-KR", "euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},
      {"EUC-KR lead then ASCII below 41", "euc-kr",
       "\xB0"
       "1",
       fffd + "1"},
      {"UTF-8 maximal subparts", "utf-8",
       "\xF0\x9F\x98"
       "a\xED\xA0\x80",
       fffd + "a" + fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(transcode_to_utf8(c.input, named(c.label))), hex(c.expected));
  }
}

// Each byte of lo to hi as a sequence of its own.
std::vector<std::string> byte_range(unsigned lo, unsigned hi) {
  std::vector<std::string> out;
  // The counter is unsigned, not unsigned char, so that a range ending at FF stops; a byte would
  // wrap to 0 and loop on.
  for (unsigned b = lo; b <= hi; ++b) out.emplace_back(1, static_cast<char>(b));
  return out;
}

// Called with literals, so a zero byte cannot be listed: the view made from a literal ends at the
// first one.
std::vector<std::string> each_byte(std::string_view bytes) {
  std::vector<std::string> out;
  for (char c : bytes) out.emplace_back(1, c);
  return out;
}

// Takes the first list by value, so a temporary is moved in and extended instead of copied.
// Duplicates stay, which does no harm to a list that is only searched.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whatever the bytes, every decoder hands the matcher valid UTF-8 (no surrogates, nothing
// above U+10FFFF), also where Node cannot be asked.
TEST(TranscodeToUtf8, AlwaysYieldsValidUtf8) {
  std::mt19937 rng(11);
  for (std::size_t e = 0; e < kEncodingCount; ++e) {
    const auto encoding = static_cast<Encoding>(e);
    SCOPED_TRACE(encoding_name(encoding));
    for (int round = 0; round < 500; ++round) {
      // Lengths from 0 to 63, so empty input and sequences cut off at the end both occur among the
      // 500 rounds for each encoding.
      std::string bytes(rng() % 64, '\0');
      for (char& c : bytes) c = static_cast<char>(rng() % 256);
      const std::string text = transcode_to_utf8(bytes, encoding);
      ASSERT_TRUE(is_valid_utf8(text)) << hex(bytes) << " -> " << hex(text);
    }
  }
}

// Node's TextDecoder runs the ICU library's converters, which depart from the Standard for
// some encodings. There the comparison is narrowed to the inputs on which ICU does what the
// Standard says; what is left out is covered by the index and error-handling tests above.
struct NodeOracle {
  // The encoding our decoder is asked for. It can differ from the label given to Node, as with
  // GBK, which is compared with Node's gb18030.
  Encoding encoding;
  const char* node_label;             // the decoder Node runs for the encoding
  std::vector<std::string> excluded;  // byte sequences that no generated piece holds
  bool well_formed_only;              // compare only inputs that decode without U+FFFD
};

std::vector<NodeOracle> node_oracles() {
  std::vector<NodeOracle> oracles;
  for (std::size_t e = 0; e < kEncodingCount; ++e) {
    const auto encoding = static_cast<Encoding>(e);
    // Each encoding begins with its own name, nothing excluded and all input allowed; the order of
    // the rows is that of the enum. Keeping data() as a C string drops the length, so the name
    // must end in a zero byte and outlive the list.
    oracles.push_back({encoding, encoding_name(encoding).data(), {}, false});
  }
  // Replaces the whole row found by enumerator value. A second call for the same encoding would
  // discard the first one's exclusions instead of adding to them.
  const auto narrow = [&](Encoding e, const char* label, std::vector<std::string> excluded,
                          bool strict) {
    oracles[static_cast<std::size_t>(e)] = {e, label, std::move(excluded), strict};
  };
  // The Standard's GBK decoder is gb18030's decoder; ICU's GBK has no four-byte forms.
  narrow(Encoding::Gbk, "gb18030", {}, false);
  // Node decodes windows-1252 as ISO-8859-1, so 80 to 9F come out as C1 controls, and it
  // drops a leading FF.
  narrow(Encoding::Windows1252, "windows-1252", joined(byte_range(0x80, 0x9F), {"\xFF"}), false);
  // ICU's IBM PC code pages swap the control codes 1A, 1C and 7F.
  narrow(Encoding::Ibm866, "ibm866", each_byte("\x1A\x1C\x7F"), false);
  // The Standard's KOI8-U has U+045E and U+040E at AE and BE; ICU's has box drawing.
  narrow(Encoding::Koi8U, "koi8-u", each_byte("\xAE\xBE"), false);
  // ICU decodes bytes that the Standard's indexes leave out, or leaves out bytes that the
  // Standard decodes (windows-1255 CA is U+05BA).
  narrow(Encoding::Windows874, "windows-874", each_byte("\xDB\xDC\xDD\xDE\xFC\xFD\xFE\xFF"), false);
  narrow(Encoding::Windows1253, "windows-1253", each_byte("\xAA\xD2\xFF"), false);
  narrow(Encoding::Windows1255, "windows-1255",
         each_byte("\xCA\xD9\xDA\xDB\xDC\xDD\xDE\xDF\xFB\xFC\xFF"), false);
  // ICU's CJK converters recover from malformed input differently, and their tables differ
  // from the Standard's: EUC-KR lacks windows-949's extension (lead bytes 81 to A0) and the
  // euro and registered signs (A2 E6, A2 E7); Big5 lacks HKSCS (lead bytes 81 to A0) and
  // maps the rows A3, C6 to C8 and F9 FE to FE otherwise.
  narrow(Encoding::ShiftJis, "shift_jis", each_byte("\x1A\x1C\x7F"), true);
  // No sequence is excluded for this encoding and the next: restricting them to well-formed input
  // is the only narrowing.
  narrow(Encoding::EucJp, "euc-jp", {}, true);
  narrow(Encoding::Iso2022Jp, "iso-2022-jp", {}, true);
  // A byte listed alone rules out a piece wherever it occurs in it, while A2 E6 and A2 E7 rule out
  // only those pairs and leave the rest of the row A2 in the comparison.
  narrow(Encoding::EucKr, "euc-kr", joined(byte_range(0x81, 0xA0), {"\xA2\xE6", "\xA2\xE7"}), true);
  narrow(Encoding::Big5, "big5",
         joined(joined(byte_range(0x81, 0xA0), byte_range(0xFA, 0xFE)),
                joined(each_byte("\xA3\xC6\xC7\xC8"), {"\xF9\xFE"})),
         true);
  return oracles;
}

// Our decoding of random and malformed bytes equals Node.js's TextDecoder, with the
// byte-order-mark handling of decode_bytes done on Node's side by hand.
TEST(TranscodeToUtf8, MatchesNodeTextDecoder) {
  // The exit status tells whether Node can be run at all; its output is thrown away. Skipping
  // keeps the suite usable on machines without it.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const fs::path dir = fs::path(::testing::TempDir()) / "encoding_node_differential";
  // Clears what an earlier run that stopped half-way may have left, so old answers cannot be read
  // as new ones.
  fs::remove_all(dir);
  fs::create_directories(dir);

  std::mt19937 rng(20240918);
  // Both ends are included. The engine's numbers are fixed by the seed, but how the distribution
  // uses them is up to the standard library, so another library may generate other inputs.
  const auto pick = [&rng](unsigned lo, unsigned hi) {
    return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
  };
  const auto ascii = [&]() { return std::string(1, static_cast<char>(pick(0x20, 0x7E))); };
  // Pieces that reach every decoder state: ASCII, escape sequences, lead and trail bytes of
  // every multi-byte scheme, surrogates, and noise.
  const auto any_piece = [&]() -> std::string {
    // Twelve kinds of equal weight; the default label takes number 11, so a new case also needs a
    // higher upper bound here.
    switch (pick(0, 11)) {
      case 0:
        return ascii();
      case 1:
        return std::string(1, static_cast<char>(pick(0, 0xFF)));
      case 2:
        // A lead and trail pair for gb18030, Big5, Shift_JIS and EUC-KR, with many trails that
        // some of them refuse. The braced list evaluates its picks from left to right, so a seed
        // gives the same bytes each time.
        return bytes_of({pick(0x81, 0xFE), pick(0x40, 0xFE)});
      case 3:
        // Leads 81 to 84 cover the four-byte forms of the Basic Multilingual Plane, whose last
        // pointer, 39419, is 84 31 A4 39.
        return bytes_of({pick(0x81, 0x84), pick(0x30, 0x39), pick(0x81, 0xFE), pick(0x30, 0x39)});
      case 4:
        // Leads 90 to E3 cover the supplementary planes, from 90 30 81 30 to E3 32 9A 35, and a
        // little beyond.
        return bytes_of({pick(0x90, 0xE3), pick(0x30, 0x39), pick(0x81, 0xFE), pick(0x30, 0x39)});
      case 5: {
        // Five complete escapes and three that break off. What follows a broken one may complete
        // it or spoil it, which exercises the decoder's handling of bytes it puts back.
        static const char* const kEscapes[] = {"\x1B$B", "\x1B$@", "\x1B(B", "\x1B(J",
                                               "\x1B(I", "\x1B(",  "\x1B$",  "\x1B"};
        return kEscapes[pick(0, 7)];
      }
      case 6:
        return bytes_of({pick(0x21, 0x7E), pick(0x21, 0x7E)});
      case 7:
        return bytes_of({0x8F, pick(0xA1, 0xFE), pick(0xA1, 0xFE)});
      case 8:
        // The surrogate byte comes second, so at an even offset the pair is a UTF-16LE surrogate;
        // the next case has it first, for UTF-16BE.
        return bytes_of({pick(0, 0xFF), pick(0xD8, 0xDF)});
      case 9:
        return bytes_of({pick(0xD8, 0xDF), pick(0, 0xFF)});
      case 10:
        // Clearing bit 800 moves D800 to DFFF down to D000 to D7FF, so no surrogate gets encoded,
        // while code points above U+FFFF stay above it. Some values drop into the ASCII range,
        // which is harmless here.
        return utf8(pick(0x80, 0x10FFFF) & ~0x800u);
      default:
        return bytes_of({pick(0xA1, 0xFE), pick(0xA1, 0xFE)});
    }
  };
  // Pieces of well-formed text in one CJK encoding; they never join into another sequence.
  const auto well_formed_piece = [&](Encoding e) -> std::string {
    const unsigned kind = pick(0, 3);
    if (kind == 0) return ascii();
    // kind is 1 to 3 from here on, since 0 has already returned ASCII; each case shares those
    // three values among its own forms.
    switch (e) {
      case Encoding::EucJp:
        if (kind == 1) return bytes_of({0x8E, pick(0xA1, 0xDF)});
        if (kind == 2) return bytes_of({0x8F, pick(0xA1, 0xFE), pick(0xA1, 0xFE)});
        return bytes_of({pick(0xA1, 0xFE), pick(0xA1, 0xFE)});
      case Encoding::Iso2022Jp: {
        static const char* const kEscapes[] = {"\x1B$B", "\x1B$@", "\x1B(B", "\x1B(J", "\x1B(I"};
        if (kind == 1) return kEscapes[pick(0, 4)];
        // Whether these are one character or two depends on the last escape sequence. Where they
        // make no sense, such as high values in katakana mode, our decoder gives U+FFFD and the
        // input is dropped later.
        return bytes_of({pick(0x21, 0x7E), pick(0x21, 0x7E)});
      }
      case Encoding::ShiftJis: {
        if (kind == 1) return bytes_of({pick(0xA1, 0xDF)});
        // The two lead ranges leave out A0 to DF, where single-byte katakana lie, and the trail
        // below leaves out 7F, as in the index test.
        const unsigned lead = pick(0, 1) == 0 ? pick(0x81, 0x9F) : pick(0xE0, 0xFC);
        return bytes_of({lead, pick(0, 1) == 0 ? pick(0x40, 0x7E) : pick(0x80, 0xFC)});
      }
      case Encoding::Big5:
        return bytes_of({pick(0xA1, 0xFE), pick(0, 1) == 0 ? pick(0x40, 0x7E) : pick(0xA1, 0xFE)});
      default:
        // Reached by EUC-KR, the one remaining encoding limited to well-formed input.
        return bytes_of({pick(0xA1, 0xFE), pick(0xA1, 0xFE)});
    }
  };

  constexpr int kPerEncoding = 3000;
  // Must stay unchanged while inputs exists, because each Input points to an element of this
  // vector.
  const std::vector<NodeOracle> oracles = node_oracles();
  struct Input {
    const NodeOracle* oracle;
    std::string bytes;
  };
  std::vector<Input> inputs;
  for (const NodeOracle& oracle : oracles) {
    for (int i = 0; i < kPerEncoding; ++i) {
      std::string input;
      // Of the 3000 inputs for an encoding, 60 start with each of the three marks. A mark
      // overrides the encoding asked for, so these are decoded as UTF-8 or UTF-16 on both sides.
      if (i % 50 == 1) input = "\xEF\xBB\xBF";
      if (i % 50 == 2) input = "\xFF\xFE";
      if (i % 50 == 3) input = "\xFE\xFF";
      // Some inputs are long enough to span several of the UTF-8 validator's chunks.
      for (unsigned k = i % 10 == 0 ? pick(20, 80) : pick(0, 12); k > 0; --k) {
        const std::string piece =
            oracle.well_formed_only ? well_formed_piece(oracle.encoding) : any_piece();
        // Looks inside one piece at a time. That is enough: the encodings that exclude two-byte
        // sequences use well-formed pieces, whose characters do not run into the next piece. An
        // excluded piece is dropped, not redrawn, so such inputs come out shorter.
        const bool excluded = std::any_of(
            oracle.excluded.begin(), oracle.excluded.end(),
            [&](const std::string& seq) { return piece.find(seq) != std::string::npos; });
        if (!excluded) input += piece;
      }
      if (oracle.well_formed_only) {
        const std::string text =
            decode_with_fixups(input, EncodingMode::named(oracle.encoding)).text;
        // Our own decoder decides what counts as well-formed, so an input it rejects is not
        // compared at all. Errors in these encodings are therefore the business of the
        // ErrorHandling table.
        if (text.find(kFffd) != std::string::npos) continue;
      }
      inputs.push_back({&oracle, std::move(input)});
    }
  }
  {
    // The block closes the stream, and so flushes it, before Node opens the file.
    std::ofstream out(dir / "inputs.txt");
    for (const Input& input : inputs) {
      // One input a line: label, tab, hex digits. Hex keeps line feeds and tabs among the bytes
      // from breaking the format, and an empty input still gives a line that is not empty.
      out << input.oracle->node_label << '\t';
      for (char c : input.bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out << kDigits[static_cast<unsigned char>(c) >> 4] << kDigits[c & 15];
      }
      out << '\n';
    }
  }
  // The script writes one line for each input, in order, and "unsupported" where Node has no such
  // decoder, a result it caches by label. It strips the first byte order mark itself and then
  // picks the decoder by it, as decode_bytes does. ignoreBOM makes TextDecoder keep a further mark
  // as text; otherwise a second mark would vanish on Node's side only. The stream is a temporary
  // and is closed at the end of the statement.
  std::ofstream(dir / "decode.js") << R"JS(
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(l => l.length > 0);
const out = [];
const decoders = new Map();
function decoder(label) {
  if (!decoders.has(label)) {
    let d = null;
    try { d = new TextDecoder(label, {ignoreBOM: true}); } catch (e) { d = null; }
    decoders.set(label, d);
  }
  return decoders.get(label);
}
for (const line of lines) {
  let [label, hex] = line.split('\t');
  let bytes = Buffer.from(hex || '', 'hex');
  if (bytes.length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    label = 'utf-8'; bytes = bytes.subarray(3);
  } else if (bytes.length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    label = 'utf-16le'; bytes = bytes.subarray(2);
  } else if (bytes.length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    label = 'utf-16be'; bytes = bytes.subarray(2);
  }
  const d = decoder(label);
  out.push(d === null ? 'unsupported' : Buffer.from(d.decode(bytes), 'utf8').toString('hex'));
}
fs.writeFileSync(process.argv[3], out.join('\n') + '\n');
)JS";
  // The script takes the input file as its first argument and the output file as its second.
  const std::string command = "node " + (dir / "decode.js").string() + " " +
                              (dir / "inputs.txt").string() + " " + (dir / "outputs.txt").string();
  // Stops before the output is read if Node failed. The directory is then left in place, so the
  // command can be run again by hand.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  std::ifstream results(dir / "outputs.txt");
  std::map<std::string, int> unsupported;
  int compared = 0;
  std::map<std::string, int> mismatches;
  std::map<std::string, int> compared_per_encoding;
  for (const Input& input : inputs) {
    const Encoding e = input.oracle->encoding;
    std::string node_hex;
    // Reads exactly one line per input, before anything can skip the rest of the loop body, so the
    // two lists stay in step. An empty line is a valid answer, namely empty text.
    ASSERT_TRUE(std::getline(results, node_hex));
    if (node_hex == "unsupported") {
      ++unsupported[std::string(encoding_name(e))];
      continue;
    }
    const std::string ours = decode_with_fixups(input.bytes, EncodingMode::named(e)).text;
    std::string ours_hex;
    for (char c : ours) {
      static constexpr char kDigits[] = "0123456789abcdef";
      ours_hex += kDigits[static_cast<unsigned char>(c) >> 4];
      ours_hex += kDigits[c & 15];
    }
    ++compared;
    ++compared_per_encoding[std::string(encoding_name(e))];
    if (ours_hex == node_hex) continue;
    // Prints the first three differences of an encoding in full and only counts the rest, whose
    // total is reported after the loop.
    if (++mismatches[std::string(encoding_name(e))] <= 3) {
      ADD_FAILURE() << encoding_name(e) << " input " << hex(input.bytes) << "\n  ours " << ours_hex
                    << "\n  node " << node_hex;
    }
  }
  for (const auto& [name, count] : mismatches) ADD_FAILURE() << name << ": " << count << " differ";
  for (const auto& [name, count] : unsupported) {
    std::cout << "[ NOTE     ] node's TextDecoder lacks " << name << "; " << count
              << " inputs not compared\n";
  }
  // Narrowing must leave enough to compare in every encoding Node has.
  for (const auto& [name, count] : compared_per_encoding) {
    // An encoding Node lacks can still appear here, through its inputs that start with a mark and
    // were decoded as UTF-8 or UTF-16. Those are too few for the limit, so it is not applied to
    // them.
    if (unsupported.count(name) == 0) {
      EXPECT_GT(count, 1000) << name;
    }
  }
  // With 40 encodings and 3000 inputs each, more than 90000 of at most 120000 must have been
  // compared, or the test has lost most of its worth.
  EXPECT_GT(compared, 30 * kPerEncoding);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorvid_core

namespace zorvid_core {
namespace {

TEST(DecodeUtf8Char, OnlyWellFormedCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    // The number of bytes the character takes, or 0 when no well-formed character starts at the
    // position; the code point is looked at only when it is not 0.
    std::size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      {"ASCII", "a", 1, U'a'},
      {"two bytes", "\xC3\xA9", 2, U'\u00E9'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"overlong slash", "\xC0\xAF", 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8_char(c.bytes, 0, &cp), c.len);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

TEST(DecodeUtf8Char, SurrogatesOnlyWhereAllowed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t len;
  };
  // Only the ban on surrogates is lifted. ED A0 80 and ED BF BF now decode to U+D800 and U+DFFF,
  // while overlong, too large and unfinished sequences still give 0.
  const Case cases[] = {
      {"first surrogate", "\xED\xA0\x80", 3},
      {"last surrogate", "\xED\xBF\xBF", 3},
      {"character before the surrogates", "\xED\x9F\xBF", 3},
      {"overlong form stays refused", "\xC0\xAF", 0},
      {"past U+10FFFF stays refused", "\xF4\x90\x80\x80", 0},
      {"cut short surrogate", "\xED\xA0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8_char_allowing_surrogates(c.bytes, 0, &cp), c.len);
    if (c.len != 0) {
      // Encoding the result again must give the same bytes, which checks the code point without
      // listing it. It works for surrogates because utf8() lets them through.
      EXPECT_EQ(utf8(cp), c.bytes);
    }
  }
}

// append_utf8 against this file's own encoder, and each form read back by the decoders.
TEST(AppendUtf8, EveryLengthAndSurrogates) {
  // The values stand on both sides of each change: 7F and 80, 7FF and 800, FFFF and 10000 for the
  // length, D7FF and D800, DFFF and E000 for the surrogates, with the smallest and largest code
  // point at the ends.
  for (const char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xD800u, 0xDFFFu, 0xE000u,
                            0xFFFFu, 0x10000u, 0x10FFFFu}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    // Text already present shows that append_utf8 adds to the string instead of replacing it, and
    // makes the decoders below start at offset 1 instead of 0.
    std::string out = "x";
    append_utf8(out, cp);
    EXPECT_EQ(out, "x" + utf8(cp));
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    char32_t back = 0;
    // The strict decoder must refuse what append_utf8 wrote for a surrogate; otherwise its length
    // is all of the string but the "x".
    EXPECT_EQ(decode_utf8_char(out, 1, &back), surrogate ? 0 : out.size() - 1);
    EXPECT_EQ(decode_utf8_char_allowing_surrogates(out, 1, &back), out.size() - 1);
    // Judges the decoder that allows surrogates, which wrote back last; the strict one may have
    // left it alone.
    EXPECT_EQ(back, cp);
    EXPECT_EQ(utf8_sequence_length(static_cast<unsigned char>(out[1])), out.size() - 1);
  }
}

TEST(Utf8SequenceLength, WhatTheLeadByteAnnounces) {
  struct Case {
    unsigned lo, hi;
    std::size_t len;
    bool continuation;
  };
  // The six ranges cover all 256 byte values. The length follows from the high bits alone, so C0
  // announces 2 and F5 announces 4 although no well-formed character starts with them.
  // Continuation bytes and F8 to FF give 1, so a caller that steps by this length moves on each
  // time.
  const Case cases[] = {
      {0x00, 0x7F, 1, false}, {0x80, 0xBF, 1, true},  {0xC0, 0xDF, 2, false},
      {0xE0, 0xEF, 3, false}, {0xF0, 0xF7, 4, false}, {0xF8, 0xFF, 1, false},
  };
  for (const Case& c : cases) {
    for (unsigned b = c.lo; b <= c.hi; ++b) {
      SCOPED_TRACE(b);
      EXPECT_EQ(utf8_sequence_length(static_cast<unsigned char>(b)), c.len);
      EXPECT_EQ(is_utf8_continuation(static_cast<unsigned char>(b)), c.continuation);
    }
  }
}

TEST(Utf8IllFormedLength, IsWhatOneReplacementCovers) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t pos;
    std::size_t len;
  };
  // Counts the bytes that a single U+FFFD stands for, starting at pos, and gives 0 for a
  // well-formed character. A sequence cut short by the end counts its bytes, so "ab" plus E2 82
  // gives 2 at position 2, where validate_utf8 reports such an error with length 0.
  const Case cases[] = {
      {"stray continuation", "a\x80z", 1, 1},
      {"lead byte that never starts a sequence", "\xC0\xAF", 0, 1},
      {"surrogate stops after the lead", "\xED\xA0\x80", 0, 1},
      {"past U+10FFFF stops after the lead", "\xF4\x90\x80\x80", 0, 1},
      {"three-byte sequence broken by ASCII", "\xE2\x82z", 0, 2},
      {"four-byte sequence broken by ASCII", "\xF0\x9F\x98z", 0, 3},
      {"cut short by the end of the input", "ab\xE2\x82", 2, 2},
      {"cut short with a character after it", "\xE2\x82\xC3\xA9", 0, 2},
      {"well-formed character", "\xC3\xA9\x80", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_ill_formed_length(c.bytes, c.pos), c.len);
  }
}

TEST(TrimUnicodeSpace, BothEndsOnlyWellFormedWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // At the right end the white space has to be recognised from its last byte backwards, as with E2
  // 80 AF. C0 A0 would decode to a space if overlong forms were accepted; it must stay, so that
  // ill-formed bytes are not dropped unnoticed.
  const Case cases[] = {
      {"ASCII white space", " \t\r\n\v\fa b\f ", "a b"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xAF", "x"},
      {"next line and paragraph separator", "\xC2\x85x\xE2\x80\xA9", "x"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"an overlong space is not white space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"all white space", " \xC2\xA0 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace zorvid_core

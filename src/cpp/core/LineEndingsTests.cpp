/*
 * Pins down how text is rewritten to a chosen line ending and how a file's own ending is detected.
 * The rewriting test works on strings in memory, while the detection tests write small files into
 * a temporary tree and read them back. The two sides treat breaks differently: rewriting counts a
 * lone CR and the Unicode separators as breaks, but detection looks only for the first LF and
 * whether a CR stands right before it. The failure tests also capture the log, since detection
 * answers false both for "no break" and for "could not read", and only the log tells them apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/LineEndings.hpp"
#include "shared_core/FilePath.hpp"
#include "shared_core/test/FilePathTree.hpp"
#include "shared_core/test/LogCapture.hpp"

namespace brenlo::core::string_utils {
namespace {

using test::FilePathTree;
using test::LogCapture;

// These are joined to letters with + in the tables. Inside one literal, a hex escape would swallow
// a following "b" or "c" as a further hex digit.
const std::string kLineSeparator = "\xE2\x80\xA8";
const std::string kParagraphSeparator = "\xE2\x80\xA9";
const std::string kNextLine = "\xC2\x85";

TEST(RewriteLineEndings, EveryBreakBecomesTheChosenOne) {
  struct Case {
    const char* name;
    std::string input;
    // An int rather than a LineEnding, so that rows can hold 4 and -1, which stand for no known
    // ending; the call casts it.
    int lineEnding;
    std::string expected;
  };
  const std::string mixed = "a\r\nb\nc\rd";
  const Case cases[] = {
      {"CR LF, LF and a lone CR to LF", mixed, LineEndingLf, "a\nb\nc\nd"},
      {"CR LF, LF and a lone CR to CR LF", mixed, LineEndingCrLf, "a\r\nb\r\nc\r\nd"},
      {"platform is CR LF", mixed, LineEndingPlatform, "a\r\nb\r\nc\r\nd"},
      {"CR LF to CR LF is not doubled", "a\r\n\r\nb", LineEndingCrLf, "a\r\n\r\nb"},
      {"CR then CR LF is two breaks", "a\r\r\nb", LineEndingLf, "a\n\nb"},
      {"LF then CR is two breaks", "a\n\rb", LineEndingCrLf, "a\r\n\r\nb"},
      {"U+2028 and U+2029 are breaks", "a" + kLineSeparator + "b" + kParagraphSeparator + "c",
       LineEndingLf, "a\nb\nc"},
      {"U+2029 to CR LF", "a" + kParagraphSeparator, LineEndingCrLf, "a\r\n"},
      {"U+0085 and form feed stay", "a" + kNextLine + "b\fc", LineEndingCrLf,
       "a" + kNextLine + "b\fc"},
      {"a cut U+2028 stays", "a\xE2\x80", LineEndingLf, "a\xE2\x80"},
      {"keep leaves every break", mixed + kLineSeparator, LineEndingKeep, mixed + kLineSeparator},
      {"unknown value 4 keeps invalid UTF-8", "a\r\n\xFF\xFE\r", 4, "a\r\n\xFF\xFE\r"},
      {"unknown value -1 keeps", "a\rb", -1, "a\rb"},
      {"no breaks under LF", "plain text", LineEndingLf, "plain text"},
      {"no breaks under CR LF", "plain text", LineEndingCrLf, "plain text"},
      {"empty", "", LineEndingCrLf, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rewriting happens in place, so each row works on a copy and the table stays const.
    std::string text = c.input;
    rewriteLineEndings(&text, static_cast<LineEnding>(c.lineEnding));
    EXPECT_EQ(text, c.expected);
  }
}

class DetectLineEndings : public FilePathTree {};

TEST_F(DetectLineEndings, FirstBreakDecides) {
  struct Case {
    const char* name;
    std::string contents;
    bool found;
    LineEnding expected;  // when found
  };
  const Case cases[] = {
      {"empty file", "", false, LineEndingKeep},
      {"one line without a break", "abc", false, LineEndingKeep},
      {"LF", "abc\ndef", true, LineEndingLf},
      {"CR LF", "abc\r\ndef", true, LineEndingCrLf},
      {"CR LF first, LF later", "a\r\nb\nc", true, LineEndingCrLf},
      {"LF first, CR LF later", "a\nb\r\nc", true, LineEndingLf},
      {"lone CR inside the first line is passed over", "a\rb\nc", true, LineEndingLf},
      {"CR CR LF", "a\r\r\nb", true, LineEndingCrLf},
      {"only lone CRs", "a\rb\rc", false, LineEndingKeep},
      {"a CR at the very end", "abc\r", false, LineEndingKeep},
      {"U+2028 is no break here", "a" + kLineSeparator + "b", false, LineEndingKeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("f.txt", c.contents);
    // The out-value is untouched unless a break was found.
    LineEnding lineEnding = LineEndingPlatform;
    EXPECT_EQ(detectLineEndings(FilePath(at("f.txt")), &lineEnding), c.found);
    // The start value is one that no found row expects, so a stray write shows up. The
    // LineEndingKeep in the not-found rows is a filler and is never compared.
    EXPECT_EQ(lineEnding, c.found ? c.expected : LineEndingPlatform);
  }
}

TEST_F(DetectLineEndings, MissingFileIsSilentUnopenableFileIsLogged) {
  LineEnding lineEnding = LineEndingPlatform;
  {
    // The inner block ends this capture before the next one begins, so the two calls' records stay
    // apart.
    LogCapture capture;
    EXPECT_FALSE(detectLineEndings(FilePath(at("missing.txt")), &lineEnding));
    EXPECT_TRUE(capture.records().empty());
  }
  // A directory exists but cannot be opened as a file, also for root.
  write("dir/inner.txt", "x\n");
  LogCapture capture;
  EXPECT_FALSE(detectLineEndings(FilePath(at("dir")), &lineEnding));
  EXPECT_EQ(lineEnding, LineEndingPlatform);
  const auto records = capture.records();
  // Asserted, not just expected: records[0] below must not be reached with an empty vector.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::ERROR);
  EXPECT_NE(records[0].text.find(at("dir")), std::string::npos) << records[0].text;
}

}  // namespace
}  // namespace brenlo::core::string_utils

namespace brenlo::core::string_utils {
namespace {

// Reading /proc/self/mem from offset 0 fails after the open succeeded: logged, never thrown.
TEST(DetectLineEndingsErrors, ReadErrorIsLoggedNotThrown) {
  LineEnding lineEnding = LineEndingPlatform;
  test::LogCapture capture;
  // This path needs Linux: the file can be opened, but nothing is mapped at address 0, so the
  // first read fails.
  EXPECT_FALSE(detectLineEndings(FilePath("/proc/self/mem"), &lineEnding));
  EXPECT_EQ(lineEnding, LineEndingPlatform);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::ERROR);
  EXPECT_NE(records[0].text.find("Unexpected exception: "), std::string::npos) << records[0].text;
}

}  // namespace
}  // namespace brenlo::core::string_utils

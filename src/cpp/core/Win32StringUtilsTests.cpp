#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/StringUtils.hpp"
#include "shared_core/LogTestSupport.hpp"
#include "shared_core/test/GlobalLocale.hpp"
#include "winapi/CodePages.hpp"

namespace brenlo::core::string_utils {
namespace {

const std::string kEAcute = "\xC3\xA9";            // U+00E9
const std::string kZhong = "\xE4\xB8\xAD";         // U+4E2D
const std::string kGrinning = "\xF0\x9F\x98\x80";  // U+1F600
const std::string kYen = "\xC2\xA5";               // U+00A5

// Sets the system's ANSI code page to 1252 for one test, with a log capture.
class CodePageTest : public log::testing::LoggerFixture {
 protected:
  void SetUp() override {
    LoggerFixture::SetUp();
    winapi::testing::setAnsiCodePage(1252);
  }
  void TearDown() override {
    winapi::testing::setAnsiCodePage(CP_UTF8);
    LoggerFixture::TearDown();
  }
};

TEST_F(CodePageTest, AnsiCodePage1252RoundTrip) {
  EXPECT_EQ(utf8ToSystem(kEAcute, 0, false), "\xE9");
  EXPECT_EQ(systemToUtf8("\xE9"), kEAcute);
  EXPECT_EQ(systemToUtf8("caf\xE9 \x80"), "caf" + kEAcute + " \xE2\x82\xAC");
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(CodePageTest, Every1252ByteSurvivesTheRoundTrip) {
  // The five bytes 1252 leaves undefined read as C1 controls and once came back as "?".
  for (int value = 1; value <= 0xFF; ++value) {
    const std::string byte(1, static_cast<char>(value));
    for (const int codePage : {1252, 0}) {
      EXPECT_EQ(utf8ToSystem(systemToUtf8(byte, codePage), codePage, false), byte)
          << "byte " << value << ", code page " << codePage;
    }
  }
  EXPECT_EQ(systemToUtf8("\x81\x8D\x8F\x90\x9D", 1252), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(CodePageTest, StrayShiftOutOfAStatefulPageReadsAsAReplacement) {
  // A shift-out with no set designated for it, at the end of the text, once sent the reading of
  // 50229 on past the text.
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(systemToUtf8("\x0E", 50229), replacement);
  EXPECT_EQ(systemToUtf8("abc\x0E", 50229), "abc" + replacement);
  EXPECT_EQ(systemToUtf8("\x0E!\n", 50229), replacement + "!\n");
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(CodePageTest, SequencesAloneOfAStatefulPageReadAsTheEmptyText) {
  // Once an empty ERROR record, and the escape bytes came back as if they were text.
  EXPECT_EQ(systemToUtf8("\x1B$B", 50220), "");
  EXPECT_EQ(systemToUtf8("\x1B(B", 50220), "");
  EXPECT_EQ(systemToUtf8("\x0E", 50225), "");
  EXPECT_EQ(systemToUtf8("\x1B$)A", 50227), "");
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(CodePageTest, UnmappableCharactersBecomeQuestionMarksOrEscapes) {
  struct Case {
    const char* name;
    std::string text;
    int codePage;
    std::string plain;
    std::string escaped;
  };
  const Case cases[] = {
      {"CJK in 1252", kZhong, 1252, "?", "\\u4e2d"},
      {"above U+FFFF: eight digits", kGrinning, 1252, "?", "\\U0001f600"},
      {"ANSI code page between ASCII", "a" + kZhong + "b", 0, "a?b", "a\\u4e2db"},
      {"1251 lacks e acute: no leading zeros", kEAcute, 1251, "?", "\\ue9"},
      // 932 holds YEN SIGN only as a best fit, the backslash, which utf8ToSystem once wrote.
      {"best fit in 932", "a" + kYen + "b", 932, "a?b", "a\\ua5b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8ToSystem(c.text, c.codePage, false), c.plain);
    EXPECT_EQ(utf8ToSystem(c.text, c.codePage, true), c.escaped);
  }
  // The digits of an escape were once grouped by the program's global locale (4.e2d for 4e2d).
  for (const auto& [name, locale] : test::decimalCommaLocales()) {
    SCOPED_TRACE(name);
    const test::ScopedGlobalLocale global(locale);
    EXPECT_EQ(utf8ToSystem(kZhong, 1252, true), "\\u4e2d");
    EXPECT_EQ(utf8ToSystem(kGrinning, 1252, true), "\\U0001f600");
  }
}

TEST_F(CodePageTest, ReplacementsAreWrittenInThePagesOwnCharacters) {
  // On the EBCDIC pages the ASCII bytes of "?" and of an escape are controls and other letters:
  // 0x3F, the "?" once written, reads back as the control SUB.
  struct Case {
    int codePage;
    std::string plain;
    std::string escaped;
  };
  const Case cases[] = {
      {37, "\xC1\x6F", "\xC1\xE0\xA4\xF4\x85\xF2\x84"},
      {1140, "\xC1\x6F", "\xC1\xE0\xA4\xF4\x85\xF2\x84"},
      {1252, "A?", "A\\u4e2d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    EXPECT_EQ(utf8ToSystem("A" + kZhong, c.codePage, false), c.plain);
    EXPECT_EQ(utf8ToSystem("A" + kZhong, c.codePage, true), c.escaped);
    EXPECT_EQ(systemToUtf8(c.plain, c.codePage), "A?");
  }
}

TEST_F(CodePageTest, Utf8TargetReturnsTheInputUnchanged) {
  const std::string invalid = "a\xFF" + kZhong;
  EXPECT_EQ(utf8ToSystem(invalid, 65001, true), invalid);
  winapi::testing::setAnsiCodePage(CP_UTF8);
  EXPECT_EQ(utf8ToSystem(invalid, 0, true), invalid);
}

TEST_F(CodePageTest, ZeroBytesEndOnlyTheUtf8Side) {
  const std::string withZero("a\0b", 3);
  EXPECT_EQ(utf8ToSystem(withZero, 1252, false), "a");
  EXPECT_EQ(systemToUtf8(withZero, 1252), withZero);
  EXPECT_EQ(utf8ToSystem("", 1252, false), "");
  EXPECT_EQ(systemToUtf8("", 12345), "");
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(CodePageTest, CurrentLocaleConvertsUnitByUnit) {
  // The tests run in the "C" locale, where the C runtime converts ASCII only; a character above
  // U+FFFF is two units there, each refused and escaped on its own.
  EXPECT_EQ(utf8ToSystem("ab" + kEAcute, true), "ab\\ue9");
  EXPECT_EQ(utf8ToSystem(kGrinning, false), "??");
  EXPECT_EQ(utf8ToSystem(kGrinning, true), "\\ud83d\\ude00");
}

TEST_F(CodePageTest, StatefulPageTakesTheRetryWithoutFlags) {
  // UTF-7 refuses the no-best-fit flag and the used-default pointer.
  EXPECT_EQ(utf8ToSystem("a" + kEAcute, 65000, true), "a+AOk-");
}

TEST_F(CodePageTest, PagesKnownToIconvByAnotherNameConvert) {
  // Neither is "CP{n}" to iconv; both once came back as "?" and as the unchanged bytes.
  struct Case {
    int codePage;
    std::string system;
    std::string utf8;
  };
  const Case cases[] = {
      {28591, "caf\xE9", "caf" + kEAcute},
      {28605, "\xA4 5", "\xE2\x82\xAC 5"},
      {20127, "plain ASCII", "plain ASCII"},
      {20866, "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {54936, "\xD6\xD0\x94\x39\xFC\x36", kZhong + kGrinning},
      {10000, "caf\x8E", "caf" + kEAcute},
      {50220, "\x1B$BCf\x1B(B", kZhong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    EXPECT_EQ(systemToUtf8(c.system, c.codePage), c.utf8);
    EXPECT_EQ(utf8ToSystem(c.utf8, c.codePage, true), c.system);
  }
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(CodePageTest, UnknownCodePageIsLoggedAndTheInputReturned) {
  EXPECT_EQ(systemToUtf8("abc\xE9", 12345), "abc\xE9");
  const auto texts = capture->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("87"), std::string::npos) << texts[0];
}

// Sends a file to standard input for one test.
class StdinTest : public log::testing::LoggerFixture {
 protected:
  void feed(const std::string& content) {
    const char* tmp = std::getenv("TEST_TMPDIR");
    std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp/";
    if (folder.back() != '/') folder += '/';
    m_path = folder + "stdin-" + std::to_string(::getpid());
    std::ofstream(m_path, std::ios::binary | std::ios::trunc) << content;
    m_saved = ::dup(0);
    ASSERT_NE(std::freopen(m_path.c_str(), "rb", stdin), nullptr);
  }
  void TearDown() override {
    if (m_saved >= 0) {
      ::dup2(m_saved, 0);
      ::close(m_saved);
      std::clearerr(stdin);
    }
    if (!m_path.empty()) ::unlink(m_path.c_str());
    LoggerFixture::TearDown();
  }

 private:
  std::string m_path;
  int m_saved = -1;
};

TEST_F(StdinTest, SingleLineStopsAtTheLineFeed) {
  feed("abc\ndef\n");
  EXPECT_EQ(consumeStdin(StdinSingleLine, 100), "abc");
  EXPECT_EQ(consumeStdin(StdinAllLines, 100), "def\n");
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(StdinTest, AllLinesReadsToTheEnd) {
  feed("abc\ndef\nlast");
  EXPECT_EQ(consumeStdin(StdinAllLines, 100), "abc\ndef\nlast");
}

TEST_F(StdinTest, LimitStopsReadingWithAWarning) {
  feed("12345");
  EXPECT_EQ(consumeStdin(StdinAllLines, 5), "12345");
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::WARNING);
  EXPECT_NE(records[0].text.find("Gave up reading stdin after consuming 5 characters"),
            std::string::npos)
      << records[0].text;
}

TEST_F(StdinTest, LimitZeroReadsNothing) {
  feed("abc");
  EXPECT_EQ(consumeStdin(StdinAllLines, 0), "");
  EXPECT_EQ(consumeStdin(StdinAllLines, 2), "ab");
}

}  // namespace
}  // namespace brenlo::core::string_utils

// The layer's code-page calls keep the Windows contracts: sizes in UTF-16 units, elements written
// on success, and the last error of each failure. The code pages themselves are checked against
// the iconv command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared_core/system/CryptoTestSupport.hpp"
#include "winapi/Base.hpp"
#include "winapi/CodePages.hpp"

namespace {

TEST(MultiByteToWideChar, SizesCountUtf16UnitsAndResultsCountElements) {
  const char* text = "a\xF0\x9F\x98\x80";  // "a" and U+1F600, a surrogate pair in UTF-16
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 4);  // a, pair, NUL
  std::vector<wchar_t> buffer(4, L'x');
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer.data(), 4), 3);  // a, U+1F600, NUL
  EXPECT_EQ(buffer[1], wchar_t{0x1F600});
  EXPECT_EQ(buffer[2], L'\0');
}

TEST(MultiByteToWideChar, ExplicitLengthConvertsEmbeddedNul) {
  std::vector<wchar_t> buffer(3);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\0b", 3, buffer.data(), 3), 3);
  EXPECT_EQ(buffer[1], L'\0');
  EXPECT_EQ(buffer[2], L'b');
}

TEST(CodePageCalls, FailuresReturnZeroAndSetTheLastError) {
  wchar_t wide[2];
  char narrow[2];
  BOOL usedDefault = 0;
  struct Case {
    const char* name;
    std::function<int()> call;
    DWORD error;
  };
  const Case cases[] = {
      {"wide buffer too small", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 2); },
       122},
      {"unknown code page", [] { return MultiByteToWideChar(12345, 0, "abc", -1, nullptr, 0); },
       87},
      {"flags refused by UTF-8",
       [] { return MultiByteToWideChar(CP_UTF8, 0x1, "abc", -1, nullptr, 0); }, 1004},
      {"invalid input with the strict flag",
       [] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", -1, nullptr, 0); },
       1113},
      {"zero-length input", [] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, nullptr, 0); },
       87},
      {"narrow buffer too small",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, narrow, 2, nullptr, nullptr); },
       122},
      {"used-default pointer with UTF-8",
       [&] {
         return WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, nullptr, 0, nullptr, &usedDefault);
       },
       87},
      {"unpaired surrogate with the strict flag",
       [] {
         const wchar_t text[] = {wchar_t{0xDC00}, L'\0'};
         return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr,
                                    nullptr);
       },
       1113},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace

namespace {

// Sets the ANSI code page for one test and restores the default afterwards.
class AnsiCodePage : public ::testing::Test {
 protected:
  void TearDown() override { winapi::testing::setAnsiCodePage(CP_UTF8); }
};

TEST_F(AnsiCodePage, DefaultIsUtf8AndCpAcpFollowsTheSetting) {
  EXPECT_EQ(GetACP(), CP_UTF8);
  winapi::testing::setAnsiCodePage(1252);
  EXPECT_EQ(GetACP(), 1252u);
  wchar_t wide[4] = {};
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xE9", 1, wide, 4), 1);
  EXPECT_EQ(wide[0], wchar_t{0xE9});
  char narrow[4] = {};
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\u00e9", 1, narrow, 4, nullptr, nullptr), 1);
  EXPECT_EQ(narrow[0], '\xE9');
}

TEST(CodePage1252, ReadsEveryByteWithTheUndefinedOnesAsC1Controls) {
  const std::string bytes = "\x80\x81\x8D\x8F\x90\x9D\xE9";
  wchar_t wide[8] = {};
  ASSERT_EQ(MultiByteToWideChar(1252, 0, bytes.data(), static_cast<int>(bytes.size()), wide, 8), 7);
  const wchar_t expected[] = {0x20AC, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0xE9};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(wide[i], expected[i]) << i;
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(1252, MB_ERR_INVALID_CHARS, "\x81", 1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

// A byte a page reads as a C1 control comes back as that byte (1252's five undefined bytes once
// came back as "?"), on every single-byte page, with the flags utf8ToSystem passes.
TEST(CodePageRoundTrip, BytesReadAsC1ControlsAreWrittenBackAsThemselves) {
  const UINT pages[] = {437,  737,  850,  866,  874,   1250,  1251,  1252,  1253,  1254,
                        1255, 1256, 1257, 1258, 10000, 20866, 28591, 28592, 28597, 28605};
  int controlsSeen = 0;
  for (const UINT page : pages) {
    for (int value = 0x80; value <= 0xFF; ++value) {
      const char byte = static_cast<char>(value);
      wchar_t wide[4] = {};
      ASSERT_EQ(MultiByteToWideChar(page, 0, &byte, 1, wide, 4), 1) << page << " " << value;
      if (wide[0] < 0x80 || wide[0] > 0x9F) continue;
      ++controlsSeen;
      char out[16] = {};
      BOOL usedDefault = 7;
      const int written =
          WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide, 1, out, 16, nullptr, &usedDefault);
      EXPECT_EQ(std::string(out, static_cast<std::size_t>(std::max(written, 0))),
                std::string(1, byte))
          << "page " << page << ", byte " << value;
      EXPECT_EQ(usedDefault, 0) << "page " << page << ", byte " << value;
    }
  }
  EXPECT_GE(controlsSeen, 5 + 32 + 32) << "1252's five and the C1 rows of the ISO pages";
}

TEST(CodePage1252, UnmappableCharactersTakeTheDefaultAndSetTheFlag) {
  struct Case {
    std::wstring text;
    std::string bytes;
    BOOL usedDefault;
  };
  const Case cases[] = {
      {L"\u00e9\u20ac", "\xE9\x80", 0},
      {L"\u4e2d", "?", 1},
      {std::wstring(1, wchar_t{0x1F600}), "?", 1},
      {std::wstring(1, wchar_t{0xD800}), "?", 1},
  };
  for (const Case& c : cases) {
    char out[16] = {};
    BOOL usedDefault = 7;
    const int n =
        WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, c.text.data(),
                            static_cast<int>(c.text.size()), out, 16, nullptr, &usedDefault);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.bytes);
    EXPECT_EQ(usedDefault, c.usedDefault);
  }
}

// The default character is the page's own question mark. On the EBCDIC pages it was the ASCII
// byte 0x3F, their control SUB, which read back as U+001A.
TEST(EbcdicPages, TheDefaultCharacterIsTheirQuestionMark) {
  const UINT pages[] = {37,    500,   870,   875,   1026,  1047,  1140,  1141,  1142,
                        1143,  1144,  1145,  1146,  1147,  1148,  1149,  20273, 20277,
                        20278, 20280, 20284, 20285, 20290, 20297, 20420, 20423, 20424,
                        20871, 20880, 20905, 21025, 50930, 50933, 50935, 50937, 50939};
  const std::wstring text = L"A\u0e01B";  // Thai KO KAI, on none of these pages
  for (const UINT page : pages) {
    SCOPED_TRACE(page);
    char out[16] = {};
    BOOL usedDefault = 0;
    const int n = WideCharToMultiByte(page, 0, text.data(), 3, out, 16, nullptr, &usedDefault);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[1], '\x6F');
    EXPECT_EQ(usedDefault, 1);
    wchar_t back[4] = {};
    ASSERT_EQ(MultiByteToWideChar(page, 0, out, n, back, 4), 3);
    EXPECT_EQ(std::wstring(back, 3), L"A?B");
  }
  // A default the caller gives is written as it is.
  char out[4] = {};
  EXPECT_EQ(WideCharToMultiByte(37, 0, L"\u0e01", 1, out, 4, "\x40", nullptr), 1);
  EXPECT_EQ(out[0], '\x40');
}

TEST(CodePageFlags, StatefulPagesRefuseFlagsAndUtf7RefusesTheDefaultPointer) {
  char out[16] = {};
  BOOL usedDefault = 0;
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(65000, WC_NO_BEST_FIT_CHARS, L"\u00e9", 1, out, 16, nullptr,
                                &usedDefault),
            0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(WideCharToMultiByte(65000, 0, L"\u00e9", 1, out, 16, nullptr, &usedDefault), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const int n = WideCharToMultiByte(65000, 0, L"\u00e9", 1, out, 16, nullptr, nullptr);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "+AOk-");
}

}  // namespace

namespace {

// The layer's reading of `bytes` in `codePage`, through a buffer of one element per byte and one
// more, as the core library sizes it; `count` is the call's answer.
std::wstring readWithLayer(UINT codePage, const std::string& bytes, int& count) {
  std::wstring wide(bytes.size() + 1, L'\0');
  count = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                              wide.data(), static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(std::max(count, 0)));
  return wide;
}

std::string hex(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
    text += ' ';
  }
  return text;
}

constexpr UINT kIso2022Pages[] = {50220, 50221, 50222, 50225, 50227, 50229};

// glibc's ISO-2022-CN-EXT reader takes a shift-out that no set was designated for and refuses it
// only afterwards. A shift-out at the end of the input once sent the conversion on past the input
// (a crash); elsewhere the byte after it was dropped. Each refused shift-out reads as one U+FFFD
// and the text around it as it stands.
TEST(Iso2022Pages, ShiftOutWithoutADesignatedSetReadsAsOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring wide;
  };
  const wchar_t r = 0xFFFD;
  const Case cases[] = {
      {"alone", "\x0E", {r}},
      {"at the end", "abc\x0E", {L'a', L'b', L'c', r}},
      {"at the start", "\x0E!", {r, L'!'}},
      {"in the middle", "a\x0E!b", {L'a', r, L'!', L'b'}},
      {"three in a row", "\x0E\x0E\x0E", {r, r, r}},
      {"around a newline", "\x0E\n\x0E", {r, L'\n', r}},
      {"after shift-in", "\x0F\x0E", {r}},
      {"after a cut escape", "\x1B$\x0E", {r, L'$', r}},
      {"after the single-shift designation only", "\x1B$*H\x0E", {r}},
      {"designated: ideographic space, then shift-in", "\x1B$)A\x0E!!\x0F\x0E", {wchar_t{0x3000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int count = 0;
    EXPECT_EQ(readWithLayer(50229, c.bytes, count), c.wide);
    EXPECT_EQ(
        MultiByteToWideChar(50229, 0, c.bytes.data(), static_cast<int>(c.bytes.size()), nullptr, 0),
        static_cast<int>(c.wide.size()));
  }
}

// A text of escape and shift sequences alone holds no character. The call once answered 0 with
// no error set, which reads as a failure with an unknown cause; it now answers 0 with the last
// error 0 (ERROR_SUCCESS), the empty text.
TEST(StatefulPages, SequencesAloneReadAsTheEmptyText) {
  struct Case {
    UINT codePage;
    std::string bytes;
  };
  const Case cases[] = {
      {50220, "\x1B$B"},  {50220, "\x1B(B"},  {50221, "\x1B$B\x1B(B"},    {50225, "\x0E"},
      {50225, "\x1B$)C"}, {50227, "\x1B$)A"}, {50229, "\x1B$)A\x0E\x0F"}, {50930, "\x0E\x0F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codePage) + " " + hex(c.bytes));
    const int size = static_cast<int>(c.bytes.size());
    wchar_t wide[8] = {};
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(MultiByteToWideChar(c.codePage, 0, c.bytes.data(), size, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(MultiByteToWideChar(c.codePage, 0, c.bytes.data(), size, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  }
}

// Text written in an ISO-2022 page reads back as itself, with "?" for what the page cannot hold.
// The default once went out inside the shifted-in set (read back as half of a wide character
// with the ASCII after it), and a character after one sent with a single shift lost its
// shift-out. The single-shift characters are those glibc once wrote past the buffer for.
TEST(Iso2022Pages, WrittenTextReadsBackWithDefaultsAndSingleShifts) {
  struct Case {
    UINT codePage;
    std::wstring text;
    std::wstring readBack;
  };
  const Case cases[] = {
      {50220, L"\u65e5\u00e9ab", L"\u65e5?ab"},
      {50221, L"\u65e5\u00e9ab", L"\u65e5?ab"},
      {50225, L"\ud55c\u00e9ab", L"\ud55c?ab"},
      {50227, L"\u4e2d\ud55c\u4e2d", L"\u4e2d?\u4e2d"},
      {50229, L"\u4e2d\ud55c\u4e2d", L"\u4e2d?\u4e2d"},
      {50229, {wchar_t{0x4E2D}, wchar_t{0xD800}, L'a'}, L"\u4e2d?a"},
      {50227, L"\u5cdb\u6e7f", L"\u5cdb\u6e7f"},
      {50229, L"\u5cdb\u6e7f", L"\u5cdb\u6e7f"},
      {50229, L"a\u5284\u409a\u5cdb\u6e7fb", L"a\u5284\u409a\u5cdb\u6e7fb"},
      {50229, L"\u4e2d\u409a\u6e7f\n\u5284\u5284\u6e7f", L"\u4e2d\u409a\u6e7f\n\u5284\u5284\u6e7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codePage) + " case " + std::to_string(&c - cases));
    const int size =
        WideCharToMultiByte(c.codePage, 0, c.text.data(), static_cast<int>(c.text.size()), nullptr,
                            0, nullptr, nullptr);
    ASSERT_GT(size, 0);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    BOOL usedDefault = 7;
    ASSERT_EQ(WideCharToMultiByte(c.codePage, 0, c.text.data(), static_cast<int>(c.text.size()),
                                  bytes.data(), size, nullptr, &usedDefault),
              size);
    EXPECT_EQ(usedDefault, c.readBack != c.text ? 1 : 0);
    int count = 0;
    EXPECT_EQ(readWithLayer(c.codePage, bytes, count), c.readBack) << hex(bytes);
  }
}

// Text that changes between GB 2312 and CNS 11643 is written with a new G1 designation inside the
// shifted-out run (ESC $ ) A, SO, ..., ESC $ ) G, ...). The reader kept the set of the shift-out
// and read such text as other characters without an error (中華 as 中徂).
TEST(Iso2022Pages, DesignationsInsideAShiftedOutRunAreApplied) {
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring wide;
  };
  const Case cases[] = {
      {"GB 2312, then CNS 11643 plane 1", "\x1B$)A\x0E\x24\x63\x1B$)G\x24\x38\x0F",
       L"\u3083\u3024"},
      {"and back", "\x1B$)A\x0E\x56\x50\x1B$)G\x61\x5E\x1B$)A\x56\x50\x0F", L"\u4e2d\u83ef\u4e2d"},
      {"after a shift-in the designation holds", "\x1B$)G\x0E\x61\x5E\x0F\x0E\x61\x5E\x0F",
       L"\u83ef\u83ef"},
  };
  for (const UINT page : {50227u, 50229u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(page) + " " + c.name);
      int count = 0;
      EXPECT_EQ(readWithLayer(page, c.bytes, count), c.wide);
    }
  }

  // Random texts of characters from both sets, as the writer writes them, read back as written.
  std::mt19937 random(71);
  std::uniform_int_distribution<int> ideograph(0x4E00, 0x9FA5);
  int redesignated = 0;
  for (const UINT page : {50227u, 50229u}) {
    for (int round = 0; round < 1500; ++round) {
      std::wstring text;
      for (int k = 0; k < 4; ++k) text += static_cast<wchar_t>(ideograph(random));
      char bytes[64];
      BOOL usedDefault = 0;
      const int size =
          WideCharToMultiByte(page, 0, text.data(), 4, bytes, sizeof(bytes), nullptr, &usedDefault);
      ASSERT_GT(size, 0);
      if (usedDefault != 0) continue;
      const std::string written(bytes, static_cast<std::size_t>(size));
      const std::size_t shiftOut = written.find('\x0E');
      if (written.find("\x1B$)", shiftOut) != std::string::npos) ++redesignated;
      int count = 0;
      ASSERT_EQ(readWithLayer(page, written, count), text) << page << ": " << hex(written);
    }
  }
  EXPECT_GT(redesignated, 100) << "the texts must change sets inside a run";
}

// Short inputs of escape sequences (whole and cut), shifts, single shifts, newlines and printable
// bytes, at the start, in the middle and at the end, on every ISO-2022 page. Invalid input never
// fails with flags 0: every call reads it within a buffer of one element per byte, the size query
// agrees, and what was read is written back.
TEST(Iso2022Pages, MalformedInputsAreReadAndWrittenBackWithoutFailing) {
  const std::string pieces[] = {
      "\x1B$A",  "\x1B$)A", "\x1B$)G", "\x1B$)E", "\x1B$*H", "\x1B$+I", "\x1B$+J", "\x1B$+K",
      "\x1B$+L", "\x1B$+M", "\x1B(B",  "\x1B(J",  "\x1B$B",  "\x1B$@",  "\x1B$(D", "\x1B$)C",
      "\x1B(I",  "\x0E",    "\x0F",    "\x1BN",   "\x1BO",   "\n",      "!",       "!!",
      "~~",      "!~",      "0!",      "Kt",      "}~",      "\x1B",    "\x1B$",   "\x1B$)",
      "\x1B$*",  "\x1B$+",  "\x1B$(",  "\x1B(",
  };
  std::vector<std::string> failures;
  for (const UINT page : kIso2022Pages) {
    for (const std::string& first : pieces) {
      for (const std::string& second : pieces) {
        for (const std::string& bytes :
             {first + second, "a" + first + "b" + second, first + "\n" + second + "z"}) {
          SetLastError(0);
          int count = 0;
          const std::wstring wide = readWithLayer(page, bytes, count);
          const int needed = MultiByteToWideChar(page, 0, bytes.data(),
                                                 static_cast<int>(bytes.size()), nullptr, 0);
          // Escape sequences alone read as no text at all, which is no failure.
          const bool read = count > 0 || GetLastError() == 0;
          const bool writtenBack =
              count == 0 ||
              WideCharToMultiByte(page, 0, wide.data(), count, nullptr, 0, nullptr, nullptr) > 0;
          if (!read || count != needed || !writtenBack) {
            failures.push_back(std::to_string(page) + ": " + hex(bytes));
          }
        }
      }
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " inputs, the first: "
                                << (failures.empty() ? std::string() : failures.front());
}

}  // namespace

namespace {

using brenlo::core::system::crypto::testing::runProcess;

// Converts with the iconv command line, the oracle of the code-page tests; `ok` tells whether
// iconv took every byte.
std::string iconvCommand(const std::string& from, const std::string& to, const std::string& input,
                         bool& ok) {
  const auto result = runProcess({"iconv", "-f", from, "-t", to}, input);
  ok = result.status == 0;
  return result.out;
}

// The layer's bytes of `utf8` in `codePage`, through wide text; "" with `ok` false on a failure.
std::string encodeWithLayer(UINT codePage, const std::string& utf8, bool& ok) {
  std::vector<wchar_t> wide(utf8.size() + 1);
  const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                        wide.data(), static_cast<int>(wide.size()));
  BOOL usedDefault = 0;
  const int size =
      WideCharToMultiByte(codePage, 0, wide.data(), count, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  const int written = size > 0
                          ? WideCharToMultiByte(codePage, 0, wide.data(), count, bytes.data(), size,
                                                nullptr, codePage == 65000 ? nullptr : &usedDefault)
                          : 0;
  ok = written > 0 && usedDefault == 0;
  bytes.resize(static_cast<std::size_t>(written > 0 ? written : 0));
  return bytes;
}

// The layer's UTF-8 reading of `bytes` in `codePage`; "" with `ok` false on a failure.
std::string decodeWithLayer(UINT codePage, const std::string& bytes, bool& ok) {
  std::vector<wchar_t> wide(bytes.size() * 2 + 1);
  const int count = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                                        wide.data(), static_cast<int>(wide.size()));
  ok = count > 0;
  if (!ok) return std::string();
  std::string utf8(static_cast<std::size_t>(count) * 4, '\0');
  const int written = WideCharToMultiByte(CP_UTF8, 0, wide.data(), count, utf8.data(),
                                          static_cast<int>(utf8.size()), nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(written > 0 ? written : 0));
  return utf8;
}

// Every code page identifier that Windows documents and that glibc's iconv has a character set
// for, with that set's name and a text the page holds. Both directions must agree with iconv,
// except that the layer reads iconv's ISO-2022-CN-EXT output of 中華 back as 中華, where iconv
// reads 中徂: it applies the designation of CNS 11643 inside the shifted-out run.
TEST(CodePageNames, DocumentedPagesConvertAsIconvDoes) {
  struct Case {
    UINT codePage;
    const char* charset;
    std::string text;
  };
  const std::string latin = "Caf\xC3\xA9 na\xC3\xAFve";  // "Café naïve"
  const std::string ascii = "Hello, World 42";
  const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
  const std::string ukrainian = "\xD0\x87\xD1\x97\xD2\x91";                         // Їїґ
  const std::string greek = "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1";             // Αθήνα
  const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";                    // שלום
  const std::string arabic = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";                    // سلام
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";              // 日本語
  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87";                           // 中文
  const std::string traditional = "\xE4\xB8\xAD\xE8\x8F\xAF";                       // 中華
  const std::string korean = "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4";                // 한국어
  const std::string thai = "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2";                  // ไทย
  const std::string turkish = "\xC4\x9F\xC4\xB1\xC5\x9F";                           // ğış
  const std::string central = "\xC5\x82\xC3\xB3\xC5\xBC";                           // łóż
  const std::string baltic = "\xC4\x81\xC4\x8D\xC5\xAB";                            // āčū
  const std::string euro = "\xE2\x82\xAC 5";                                        // € 5
  const Case cases[] = {
      {37, "IBM037", ascii},
      {437, "IBM437", "caf\xC3\xA9 \xE2\x95\x94"},  // café ╔
      {500, "IBM500", ascii},
      {708, "ISO-8859-6", arabic},
      {709, "ASMO_449", arabic},
      {737, "CP737", greek},
      {775, "IBM775", baltic},
      {850, "IBM850", latin},
      {852, "IBM852", central},
      {855, "IBM855", cyrillic},
      {857, "IBM857", turkish},
      {858, "IBM858", euro},
      {860, "IBM860", "\xC3\xA3\xC3\xB5"},  // ãõ
      {861, "IBM861", "\xC3\xB0\xC3\xBE"},  // ðþ
      {862, "IBM862", hebrew},
      {863, "IBM863", "\xC3\xA9\xC3\xA8"},               // éè
      {864, "IBM864", "\xD9\xA3\xD9\xA4 \xEF\xBA\xB1"},  // ٣٤ ﺱ
      {865, "IBM865", "\xC3\xB8\xC3\xA5"},               // øå
      {866, "IBM866", cyrillic},
      {869, "IBM869", greek},
      {870, "IBM870", ascii},
      {874, "WINDOWS-874", thai + " " + euro},
      {875, "IBM875", greek},
      {932, "CP932", japanese},
      {936, "CP936", chinese},
      {949, "CP949", korean},
      {950, "CP950", traditional},
      {1026, "IBM1026", turkish},
      {1047, "IBM1047", latin},
      {1140, "IBM1140", euro},
      {1141, "IBM1141", euro},
      {1142, "IBM1142", euro},
      {1143, "IBM1143", euro},
      {1144, "IBM1144", euro},
      {1145, "IBM1145", euro},
      {1146, "IBM1146", euro},
      {1147, "IBM1147", euro},
      {1148, "IBM1148", euro},
      {1149, "IBM1149", euro},
      {1250, "CP1250", central},
      {1251, "CP1251", cyrillic},
      {1252, "CP1252", latin + " " + euro},
      {1253, "CP1253", greek},
      {1254, "CP1254", turkish},
      {1255, "CP1255", hebrew},
      {1256, "CP1256", arabic},
      {1257, "CP1257", baltic},
      {1258, "CP1258", "Vi\xE1\xBB\x87t"},  // Việt
      {1361, "JOHAB", korean},
      {10000, "MACINTOSH", latin},
      {10007, "MAC-CYRILLIC", cyrillic},
      {10017, "MAC-UK", ukrainian},
      {10029, "MAC-CENTRALEUROPE", central},
      {10079, "MAC-IS", "\xC3\xBE\xC3\xA9"},                     // þé
      {20106, "DIN_66003", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},  // äöüß
      {20107, "SEN_850200_B", "\xC3\xA5\xC3\xA4\xC3\xB6"},       // åäö
      {20108, "NS_4551-1", "\xC3\xA6\xC3\xB8\xC3\xA5"},          // æøå
      {20127, "US-ASCII", ascii},
      {20261, "T.61-8BIT", ascii},
      {20269, "ISO_6937", latin},
      {20273, "IBM273", "\xC3\xA4\xC3\xB6\xC3\xBC"},
      {20277, "IBM277", "\xC3\xA6\xC3\xB8\xC3\xA5"},
      {20278, "IBM278", "\xC3\xA5\xC3\xA4\xC3\xB6"},
      {20280, "IBM280", latin},
      {20284, "IBM284", "\xC3\xB1"},    // ñ
      {20285, "IBM285", "\xC2\xA3 5"},  // £ 5
      {20290, "IBM290", "HELLO 42"},
      {20297, "IBM297", latin},
      {20420, "IBM420", arabic},
      {20423, "IBM423", greek},
      {20424, "IBM424", hebrew},
      {20866, "KOI8-R", cyrillic},
      {20871, "IBM871", "\xC3\xB0\xC3\xBE"},
      {20880, "IBM880", cyrillic},
      {20905, "IBM905", turkish},
      {20932, "EUC-JP", japanese},
      {20936, "GB2312", chinese},
      {20949, "EUC-KR", korean},
      {21025, "IBM1025", cyrillic},
      {21866, "KOI8-U", ukrainian},
      {28591, "ISO-8859-1", latin},
      {28592, "ISO-8859-2", central},
      {28593, "ISO-8859-3", "\xC4\x9F\xC4\xA7"},  // ğħ
      {28594, "ISO-8859-4", baltic},
      {28595, "ISO-8859-5", cyrillic},
      {28596, "ISO-8859-6", arabic},
      {28597, "ISO-8859-7", greek},
      {28598, "ISO-8859-8", hebrew},
      {28599, "ISO-8859-9", turkish},
      {28603, "ISO-8859-13", baltic},
      {28605, "ISO-8859-15", latin + " " + euro},
      {38598, "ISO-8859-8", hebrew},
      {50220, "ISO-2022-JP", japanese},
      {50221, "ISO-2022-JP", japanese},
      {50222, "ISO-2022-JP", japanese},
      {50225, "ISO-2022-KR", korean},
      {50227, "ISO-2022-CN", chinese},
      {50229, "ISO-2022-CN-EXT", traditional},
      {50930, "IBM930", japanese},
      {50933, "IBM933", korean},
      {50935, "IBM935", chinese},
      {50937, "IBM937", traditional},
      {50939, "IBM939", japanese},
      {51932, "EUC-JP", japanese},
      {51936, "EUC-CN", chinese},
      {51949, "EUC-KR", korean},
      {51950, "EUC-TW", traditional},
      {54936, "GB18030", chinese + "\xF0\x9F\x98\x80"},  // and U+1F600
      {65000, "UTF-7", latin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codePage) + " " + c.charset);
    bool oracleOk = false;
    const std::string expected = iconvCommand("UTF-8", c.charset, c.text, oracleOk);
    EXPECT_TRUE(oracleOk) << "the page must hold the case's text";
    if (!oracleOk) continue;
    const std::string expectedText =
        c.codePage == 50229 ? c.text : iconvCommand(c.charset, "UTF-8", expected, oracleOk);
    EXPECT_TRUE(oracleOk);
    bool ok = false;
    EXPECT_EQ(encodeWithLayer(c.codePage, c.text, ok), expected);
    EXPECT_TRUE(ok);
    EXPECT_EQ(decodeWithLayer(c.codePage, expected, ok), expectedText);
    EXPECT_TRUE(ok);
  }
}

// A converter writes some characters a page lacks as others that look like them: U+00A5 YEN
// SIGN as 0x5C, the backslash, in 932. With WC_NO_BEST_FIT_CHARS (which utf8ToSystem passes) they
// were written so all the same; such a character, which iconv itself does not read back as it
// was, now takes the default. Without the flag nothing changes, and a character the page holds
// exactly is written as iconv writes it either way.
TEST(CodePageFlags, NoBestFitCharsWritesTheDefaultForWhatDoesNotReadBack) {
  struct Case {
    UINT codePage;
    const char* charset;
    std::string utf8;
    const char* bestFitDefault;  // the page's default, for a best fit; null for an exact mapping
  };
  const Case cases[] = {
      {932, "CP932", "\xC2\xA5", "?"},             // YEN SIGN as the backslash
      {932, "CP932", "\xE2\x80\xBE", "?"},         // OVERLINE as the tilde
      {932, "CP932", "\xE3\x80\x9C", "?"},         // WAVE DASH as FULLWIDTH TILDE
      {932, "CP932", "\xC2\xA2", "?"},             // CENT SIGN as FULLWIDTH CENT SIGN
      {20932, "EUC-JP", "\xC2\xA5", "?"},          // YEN SIGN
      {51932, "EUC-JP", "\xE2\x80\xBE", "?"},      // OVERLINE
      {1140, "IBM1140", "\xE2\x80\xBE", "\x6F"},   // OVERLINE as MACRON
      {1149, "IBM1149", "\xE2\x80\xBE", "\x6F"},   // OVERLINE as MACRON
      {20949, "EUC-KR", "\xE2\x82\xA9", "?"},      // WON SIGN as FULLWIDTH WON SIGN
      {1258, "CP1258", "\xCD\x80", "?"},           // COMBINING GRAVE TONE MARK
      {50930, "IBM930", "\xC2\xA0", "\x6F"},       // NO-BREAK SPACE as the control SUB
      {50939, "IBM939", "\xC2\xA0", "\x6F"},       // the same
      {932, "CP932", "\xE3\x81\x82", nullptr},     // HIRAGANA A
      {1258, "CP1258", "\xE1\xBB\x87", nullptr},   // e with circumflex and dot, two bytes
      {50939, "IBM939", "\xE6\x97\xA5", nullptr},  // a DBCS character with its shifts
      {1252, "CP1252", "\xE2\x82\xAC", nullptr},   // EURO SIGN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codePage) + " " + hex(c.utf8));
    bool ok = false;
    const std::string written = iconvCommand("UTF-8", c.charset, c.utf8, ok);
    ASSERT_TRUE(ok);
    const bool bestFit = c.bestFitDefault != nullptr;
    EXPECT_EQ(iconvCommand(c.charset, "UTF-8", written, ok) != c.utf8, bestFit);

    std::wstring wide(4, L'\0');
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, c.utf8.data(), static_cast<int>(c.utf8.size()), wide.data(), 4)));
    ASSERT_EQ(wide.size(), 1u);
    char out[16] = {};
    BOOL usedDefault = 7;
    int n = WideCharToMultiByte(c.codePage, WC_NO_BEST_FIT_CHARS, wide.data(), 1, out, 16, nullptr,
                                &usedDefault);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), bestFit ? c.bestFitDefault : written);
    EXPECT_EQ(usedDefault, bestFit ? 1 : 0);

    usedDefault = 7;
    n = WideCharToMultiByte(c.codePage, 0, wide.data(), 1, out, 16, nullptr, &usedDefault);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(std::max(n, 0))), written);
    EXPECT_EQ(usedDefault, 0);
  }
}

// The bytes of each UTF-8 text in python's codec `codec`, in one run of python: the oracle of
// the half-width katakana, which iconv's ISO-2022-JP lacks.
std::vector<std::string> pythonEncode(const std::string& codec,
                                      const std::vector<std::string>& texts) {
  std::string input;
  for (const std::string& text : texts) input += text + '\0';
  const std::string script = R"(import sys
texts = sys.stdin.buffer.read().split(b'\0')[:-1]
sys.stdout.buffer.write(b''.join(t.decode('utf-8').encode(sys.argv[1]) + b'\0' for t in texts)))";
  const auto result = runProcess({"python3", "-c", script, codec}, input);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> encoded;
  std::size_t start = 0;
  for (std::size_t end; (end = result.out.find('\0', start)) != std::string::npos;
       start = end + 1) {
    encoded.push_back(result.out.substr(start, end - start));
  }
  return encoded;
}

// 50221 and 50222 hold the half-width katakana, which were written as the default "?" and read
// as the control U+001B and the letters of the escape sequence. 50221 designates them (ESC ( I) as
// python's iso2022_jp_ext does; 50222 shifts them in (SO ... SI) and reads both forms.
TEST(Iso2022Pages, HalfWidthKatakanaOf50221And50222) {
  const std::string ka = "\xEF\xBD\xB1";          // ｱ U+FF71
  const std::string chi = "\xEF\xBE\x81";         // ﾁ U+FF81
  const std::string stop = "\xEF\xBD\xA1";        // ｡ U+FF61, the first
  const std::string semiVoiced = "\xEF\xBE\x9F";  // ﾟ U+FF9F, the last
  const std::string sun = "\xE6\x97\xA5";         // 日, JIS X 0208
  const std::vector<std::string> texts = {
      ka + chi,
      ka + "a" + sun + ka,
      sun + stop + semiVoiced + "\n" + ka + "b",
  };
  const std::vector<std::string> python = pythonEncode("iso2022_jp_ext", texts);
  ASSERT_EQ(python.size(), texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::string& text = texts[k];
    SCOPED_TRACE(hex(text));
    bool ok = false;
    EXPECT_EQ(encodeWithLayer(50221, text, ok), python[k]);
    EXPECT_TRUE(ok);
    EXPECT_EQ(decodeWithLayer(50221, python[k], ok), text);

    const std::string shifted = encodeWithLayer(50222, text, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(shifted.find("\x1B(I"), std::string::npos) << hex(shifted);
    EXPECT_EQ(decodeWithLayer(50222, shifted, ok), text) << hex(shifted);
    EXPECT_EQ(decodeWithLayer(50222, python[k], ok), text);
  }
  struct Case {
    const char* name;
    UINT codePage;
    std::string bytes;
    std::wstring wide;
  };
  const Case cases[] = {
      {"as Windows writes 50222", 50222, std::string("\x1B(J\x0E") + "1A\x0F\x1B(B",
       L"\uff71\uff81"},
      {"an unknown escape ends the run", 50221, "\x1B(I1\x1BN", L"\uff71\ufffdN"},
      {"bytes the set lacks", 50221, "\x1B(I1 a\x1B(Ba", L"\uff71\ufffd\ufffda"},
      {"a shifted run keeps G0", 50222, std::string("\x1B$B0!\x0E") + "1\x0F" + "0!\x1B(B",
       L"\u4e9c\uff71\u4e9c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int count = 0;
    EXPECT_EQ(readWithLayer(c.codePage, c.bytes, count), c.wide);
  }
}

// The tag characters U+E0000-U+E007F (the letters of emoji flag sequences) are on almost no page.
// glibc's converters skip them without a byte on most, and they once vanished there without the
// default or the flag ("A", U+E0041, "B" written as "AB"). On every page each is now written as
// the default with the flag set, or, where the page holds it, read back as itself.
TEST(CodePageNames, TagCharactersTakeTheDefaultWhereThePageLacksThem) {
  const UINT pages[] = {37,    437,   500,   708,   709,   737,   775,   850,   852,   855,   857,
                        858,   860,   861,   862,   863,   864,   865,   866,   869,   870,   874,
                        875,   932,   936,   949,   950,   1026,  1047,  1140,  1141,  1142,  1143,
                        1144,  1145,  1146,  1147,  1148,  1149,  1250,  1251,  1252,  1253,  1254,
                        1255,  1256,  1257,  1258,  1361,  10000, 10007, 10017, 10029, 10079, 20106,
                        20107, 20108, 20127, 20261, 20269, 20273, 20277, 20278, 20280, 20284, 20285,
                        20290, 20297, 20420, 20423, 20424, 20866, 20871, 20880, 20905, 20932, 20936,
                        20949, 21025, 21866, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598,
                        28599, 28603, 28605, 38598, 50220, 50221, 50222, 50225, 50227, 50229, 50930,
                        50933, 50935, 50937, 50939, 51932, 51936, 51949, 51950, 54936};
  // The text written and read back in `page`, with the call's flag.
  const auto roundTrip = [](UINT page, const std::wstring& text, BOOL& usedDefault) {
    char out[32] = {};
    usedDefault = 7;
    const int n = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), out, 32,
                                      nullptr, &usedDefault);
    wchar_t back[8] = {};
    const int read = n > 2 ? MultiByteToWideChar(page, 0, out, n, back, 8) : 0;
    return std::wstring(back, static_cast<std::size_t>(std::max(read, 0)));
  };
  int defaulted = 0;
  for (const UINT page : pages) {
    BOOL questionUsedDefault = 0;
    // "?" stands for itself; on 709, which lacks the Latin letters, all three read as U+061F.
    const std::wstring withQuestionMark = roundTrip(page, L"A?B", questionUsedDefault);
    for (const wchar_t tag : {wchar_t{0xE0001}, wchar_t{0xE0041}, wchar_t{0xE007F}}) {
      SCOPED_TRACE(testing::Message()
                   << "page " << page << ", U+" << std::hex << static_cast<unsigned>(tag));
      const std::wstring text = {L'A', tag, L'B'};
      BOOL usedDefault = 0;
      const std::wstring back = roundTrip(page, text, usedDefault);
      if (usedDefault == 1) {
        ++defaulted;
        EXPECT_EQ(back, withQuestionMark);
      } else {
        EXPECT_EQ(usedDefault, questionUsedDefault);
        EXPECT_EQ(back, text);
      }
    }
  }
  EXPECT_GE(defaulted, 3 * 100) << "all pages but the few that hold them";

  // A flag sequence is one default per character; a default the caller gives is written as it is.
  const wchar_t flag[] = {0x1F3F4, 0xE0067, 0xE0062, 0xE0065, 0xE006E, 0xE0067, 0xE007F};
  char out[32] = {};
  BOOL usedDefault = 0;
  int n = WideCharToMultiByte(1252, 0, flag, 7, out, 32, nullptr, &usedDefault);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(std::max(n, 0))), "???????");
  EXPECT_EQ(usedDefault, 1);
  const wchar_t text[] = {L'A', 0xE0020, L'B'};
  n = WideCharToMultiByte(932, 0, text, 3, out, 32, "*", nullptr);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(std::max(n, 0))), "A*B");
}

// The documented identifiers glibc has no character set for, and the Unicode pages that Windows
// offers to managed code only, are refused as unknown.
TEST(CodePageNames, PagesWithoutACharacterSetAreRefused) {
  const UINT refused[] = {710,   720,   1200,  1201,  10001, 10002, 10003, 10004, 10005,
                          10006, 10008, 10010, 10021, 10081, 10082, 12000, 12001, 20000,
                          20001, 20002, 20003, 20004, 20005, 20105, 20833, 20838, 20924,
                          21027, 29001, 50931, 50936, 52936, 57002, 57006, 57011, 12345};
  for (const UINT codePage : refused) {
    SCOPED_TRACE(codePage);
    wchar_t wide[8] = {};
    char narrow[8] = {};
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(codePage, 0, "A", 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(codePage, 0, L"A", 1, narrow, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

}  // namespace

namespace {

// Names on Linux are bytes: every byte string, UTF-8 or not, comes back from the wide form exactly.
TEST(PathText, BytesSurviveTheWideFormExactly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring wide;
  };
  const Case cases[] = {
      {"UTF-8 text", "d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80",
       std::wstring(L"d\u00e9j\u00e0/") + wchar_t{0x1F600}},
      {"a lone 0xFF", "caf\xFF.txt", std::wstring(L"caf") + wchar_t{0xDCFF} + L".txt"},
      {"Latin-1 bytes", "\xE9t\xE9", {wchar_t{0xDCE9}, L't', wchar_t{0xDCE9}}},
      {"a cut-off sequence", "a\xE2\x82", {L'a', wchar_t{0xDCE2}, wchar_t{0xDC82}}},
      {"an encoded surrogate", "\xED\xB2\x80", {wchar_t{0xDCED}, wchar_t{0xDCB2}, wchar_t{0xDC80}}},
      {"an overlong form", "\xC0\xAF", {wchar_t{0xDCC0}, wchar_t{0xDCAF}}},
      {"a stray continuation byte", "x\x80y", {L'x', wchar_t{0xDC80}, L'y'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(winapi::pathToWide(c.bytes), c.wide);
    EXPECT_EQ(winapi::pathToNarrow(c.wide), c.bytes);
  }
  // Every single byte and every pair of bytes.
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
      ASSERT_EQ(winapi::pathToNarrow(winapi::pathToWide(bytes)), bytes) << first << " " << second;
    }
  }
  // Wide text that no name produces still gives UTF-8.
  EXPECT_EQ(winapi::pathToNarrow(std::wstring{wchar_t{0xD800}, L'a', wchar_t{0xDC00}}),
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD");
  EXPECT_EQ(winapi::pathToNarrow(std::wstring{wchar_t{0xD83D}, wchar_t{0xDE00}}),
            "\xF0\x9F\x98\x80");
}

}  // namespace

// The UTF-8 side of the layer's code-page conversions. Decoding replaces each maximal ill-formed
// subpart of the input (the longest prefix of a valid sequence, or one byte) by U+FFFD, the
// replacement Windows makes with flags 0; encoding joins a high and a low surrogate that stand next
// to each other and replaces unpaired surrogates and values above U+10FFFF by U+FFFD.
#include "winapi/CodePages.hpp"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `bytes[i]` and advances `i` past it (or past the ill-formed subpart).
// `valid` tells whether a well-formed sequence was read.
char32_t decodeUtf8(const unsigned char* bytes, std::size_t size, std::size_t& i, bool& valid) {
  const unsigned char lead = bytes[i++];
  valid = true;
  if (lead < 0x80) return lead;
  int trailing = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    valid = false;
    return kReplacement;
  }
  for (int k = 0; k < trailing; ++k) {
    if (i >= size || bytes[i] < low || bytes[i] > high) {
      valid = false;
      return kReplacement;
    }
    cp = (cp << 6) | (bytes[i++] & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return cp;
}

std::size_t utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

void appendUtf8(std::string& out, char32_t cp) {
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
}

bool isHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

int fail(DWORD code) {
  SetLastError(code);
  return 0;
}

std::atomic<UINT> g_ansiCodePage{CP_UTF8};

constexpr UINT kUtf7 = 65000;

// The pages Windows refuses every flag for: UTF-7, the ISO-2022 family, HZ, ISCII and the symbol
// page.
bool refusesFlags(UINT codePage) {
  return codePage == kUtf7 || codePage == 42 || (codePage >= 50220 && codePage <= 50229) ||
         codePage == 52936 || (codePage >= 57002 && codePage <= 57011);
}

struct CodePageName {
  UINT codePage;
  const char* iconvName;
};

// Every code page identifier Windows documents that glibc's iconv has a character set for, with
// the name iconv knows it by, sorted by number. The documented pages missing here have none and
// are refused: 709 aside the Arabic DOS pages 710 and 720; the Mac pages other than Roman, Central
// European, Cyrillic, Ukrainian and Icelandic; the Taiwanese pages 20000-20005; IA5 IRV (20105);
// the EBCDIC pages 20833, 20838, 20924, 21027, 50931 and 50936; Europa 3 (29001); HZ (52936); the
// ISCII pages 57002-57011. The UTF-16 and UTF-32 pages 1200, 1201, 12000 and 12001 serve managed
// code only; the conversion calls refuse them on Windows too.
constexpr CodePageName kCodePageNames[] = {
    {37, "IBM037"},
    {437, "IBM437"},
    {500, "IBM500"},
    {708, "ASMO-708"},
    {709, "ASMO_449"},
    {737, "CP737"},
    {775, "IBM775"},
    {850, "IBM850"},
    {852, "IBM852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "IBM862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "IBM866"},
    {869, "IBM869"},
    {870, "IBM870"},
    {874, "WINDOWS-874"},
    {875, "IBM875"},
    {932, "CP932"},
    {936, "CP936"},
    {949, "CP949"},
    {950, "CP950"},
    {1026, "IBM1026"},
    {1047, "IBM1047"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {1250, "CP1250"},
    {1251, "CP1251"},
    {1252, "CP1252"},
    {1253, "CP1253"},
    {1254, "CP1254"},
    {1255, "CP1255"},
    {1256, "CP1256"},
    {1257, "CP1257"},
    {1258, "CP1258"},
    {1361, "JOHAB"},
    {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"},
    {10017, "MAC-UK"},
    {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},
    {20106, "DIN_66003"},
    {20107, "SEN_850200_B"},
    {20108, "NS_4551-1"},
    {20127, "US-ASCII"},
    {20261, "T.61-8BIT"},
    {20269, "ISO_6937"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20866, "KOI8-R"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {20932, "EUC-JP"},
    {20936, "GB2312"},
    {20949, "EUC-KR"},
    {21025, "IBM1025"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},
    {50229, "ISO-2022-CN-EXT"},
    {50930, "IBM930"},
    {50933, "IBM933"},
    {50935, "IBM935"},
    {50937, "IBM937"},
    {50939, "IBM939"},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {51950, "EUC-TW"},
    {54936, "GB18030"},
    {kUtf7, "UTF-7"},
};

constexpr bool codePageNamesSorted() {
  for (std::size_t i = 1; i < std::size(kCodePageNames); ++i) {
    if (kCodePageNames[i - 1].codePage >= kCodePageNames[i].codePage) return false;
  }
  return true;
}
static_assert(codePageNamesSorted(), "the code page table must be sorted by number");

// The iconv name of `codePage`, or nullptr for a page without one.
const char* iconvName(UINT codePage) {
  const auto* entry =
      std::lower_bound(std::begin(kCodePageNames), std::end(kCodePageNames), codePage,
                       [](const CodePageName& e, UINT value) { return e.codePage < value; });
  if (entry == std::end(kCodePageNames) || entry->codePage != codePage) return nullptr;
  return entry->iconvName;
}

// An iconv conversion descriptor, closed on every path.
class Iconv {
 public:
  // An unknown name (nullptr among them) gives an invalid descriptor.
  Iconv(const char* to, const char* from)
      : m_cd(to == nullptr || from == nullptr ? reinterpret_cast<iconv_t>(-1)
                                              : ::iconv_open(to, from)) {}
  ~Iconv() {
    if (valid()) ::iconv_close(m_cd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return m_cd; }

 private:
  iconv_t m_cd;
};

// Bytes that a page's character set leaves undefined but whose Windows table maps them to the C1
// control of the same value, in both directions: 1252's five undefined bytes.
bool isByteOfC1Control(UINT codePage, char32_t value) {
  if (codePage != 1252) return false;
  return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

// Appends the wide characters iconv wrote into `chunk`, up to `outEnd`.
void appendChunk(const wchar_t* chunk, const char* outEnd, std::u32string& decoded) {
  for (const wchar_t* p = chunk; reinterpret_cast<const char*>(p) < outEnd; ++p) {
    decoded += static_cast<char32_t>(*p);
  }
}

// Reads `size` bytes of `codePage` through `cd` into `decoded`, continuing the shift state the
// descriptor holds. A byte the converter refuses, or an incomplete sequence, becomes U+FFFD (or the
// C1 control 1252 reads it as) and the reading goes on after that byte. False (with the last error
// set) with MB_ERR_INVALID_CHARS on the first such byte.
bool decodeRun(iconv_t cd, UINT codePage, DWORD flags, const char* input, std::size_t size,
               std::u32string& decoded) {
  char* in = const_cast<char*>(input);  // iconv's interface is not const-correct
  std::size_t inLeft = size;
  wchar_t chunk[256];
  while (inLeft > 0) {
    char* out = reinterpret_cast<char*>(chunk);
    std::size_t outLeft = sizeof(chunk);
    const std::size_t result = ::iconv(cd, &in, &inLeft, &out, &outLeft);
    const int error = errno;
    appendChunk(chunk, out, decoded);
    if (result != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    // EILSEQ or EINVAL: one undefined or cut-off byte, normally the one `in` points at. A
    // converter that has already taken the byte it refuses leaves nothing to step over.
    if ((flags & MB_ERR_INVALID_CHARS) != 0) return fail(ERROR_NO_UNICODE_TRANSLATION) != 0;
    if (inLeft == 0) {
      decoded += kReplacement;
      break;
    }
    const auto byte = static_cast<unsigned char>(*in);
    decoded += isByteOfC1Control(codePage, byte) ? char32_t{byte} : kReplacement;
    ++in;
    --inLeft;
  }
  return true;
}

constexpr char kShiftOut = 0x0E;

// glibc's ISO-2022-CN-EXT reader takes a shift-out before it checks that a set was designated
// for it, and refuses it only then, with the position already past it: when the shift-out ended
// the input, the refused byte lay outside what was left. The reader is therefore handed each
// shift-out as a run of its own, so that such a refusal always means that byte and nothing else.
// A shift-out cannot be part of any sequence of the page (escape sequences end in letters,
// characters use 0x21-0x7E), so the cuts change nothing else the reader sees.
bool takesRefusedShiftOut(UINT codePage) { return codePage == 50229; }

constexpr char kShiftIn = 0x0F;
constexpr char kEscape = 0x1B;

// glibc's ISO-2022-CN readers take the G1 set when they meet a shift-out and keep it for the whole
// shifted-out run, so a new G1 designation inside the run was not applied: text that changes
// between GB 2312 and CNS 11643 is written as ESC $ ) A, SO, ..., ESC $ ) G, ... and was read back
// as other characters, without an error. The readers are therefore handed a shift-in before each
// G1 designation met while shifted out, and a shift-out after it, which takes the new set. Neither
// byte is part of any other sequence of the page, and neither reads as a character.
bool appliesDesignationsAtShiftOut(UINT codePage) { return codePage == 50227 || codePage == 50229; }

// The G1 designations of the page: GB 2312 (A), CNS 11643 plane 1 (G) and, in 50229, ISO-IR-165
// (E).
bool isG1Designation(UINT codePage, std::string_view bytes) {
  if (bytes.size() < 4 || bytes.compare(0, 3, "\x1B$)") != 0) return false;
  return bytes[3] == 'A' || bytes[3] == 'G' || (codePage == 50229 && bytes[3] == 'E');
}

std::string withDesignationsInShiftedRuns(UINT codePage, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 16);
  bool designated = false;  // a shift-out is refused until a G1 set is designated
  bool shiftedOut = false;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] == kEscape && isG1Designation(codePage, bytes.substr(i))) {
      if (shiftedOut) out += kShiftIn;
      out.append(bytes.substr(i, 4));
      if (shiftedOut) out += kShiftOut;
      designated = true;
      i += 4;
      continue;
    }
    if (bytes[i] == kShiftOut && designated) shiftedOut = true;
    if (bytes[i] == kShiftIn) shiftedOut = false;
    out += bytes[i++];
  }
  return out;
}

// Decodes `bytes` through `cd` in runs: on 50229 each shift-out is a run of its own.
bool decodeRuns(iconv_t cd, UINT codePage, DWORD flags, std::string_view bytes,
                std::u32string& decoded) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.size();
    if (takesRefusedShiftOut(codePage)) {
      const std::size_t shiftOut = bytes.find(kShiftOut, start);
      if (shiftOut != std::string_view::npos) end = shiftOut == start ? start + 1 : shiftOut;
    }
    if (!decodeRun(cd, codePage, flags, bytes.data() + start, end - start, decoded)) return false;
    start = end;
  }
  return true;
}

// Half-width katakana (U+FF61-U+FF9F), which glibc's ISO-2022-JP lacks, are read and written here
// for 50221 and 50222: JIS X 0201 katakana, the bytes 0x21-0x5F. 50221 designates the set as G0
// (ESC ( I) and returns to ASCII after it (ESC ( B); 50222 shifts it in as G1 (SO) and back out
// (SI), and also reads the designated form.
enum class KatakanaForm { None, Designated, Shifted };

KatakanaForm katakanaForm(UINT codePage) {
  if (codePage == 50221) return KatakanaForm::Designated;
  if (codePage == 50222) return KatakanaForm::Shifted;
  return KatakanaForm::None;
}

constexpr char32_t kFirstKatakana = 0xFF61;
constexpr char32_t kLastKatakana = 0xFF9F;
constexpr unsigned char kFirstKatakanaByte = 0x21;
constexpr std::string_view kDesignateKatakana = "\x1B(I";
constexpr std::string_view kDesignateAscii = "\x1B(B";

// A byte of a katakana run: a character, a control as itself (ESC ends the run before it comes
// here), anything else U+FFFD, as other readers of the form read them.
char32_t katakanaOfByte(unsigned char byte) {
  if (byte >= kFirstKatakanaByte && byte <= kFirstKatakanaByte + (kLastKatakana - kFirstKatakana)) {
    return kFirstKatakana + (byte - kFirstKatakanaByte);
  }
  return byte < 0x20 ? char32_t{byte} : kReplacement;
}

// Reads a katakana run from `bytes[i]` to the next escape sequence (which is left for `cd`) or,
// for a run shifted in, to the shift-in (which ends it); shifts inside it change nothing.
void decodeKatakanaRun(std::string_view bytes, std::size_t& i, bool shifted,
                       std::u32string& decoded) {
  for (; i < bytes.size() && bytes[i] != kEscape; ++i) {
    if (bytes[i] == kShiftIn && shifted) {
      ++i;
      return;
    }
    if (bytes[i] == kShiftIn || bytes[i] == kShiftOut) continue;
    decoded += katakanaOfByte(static_cast<unsigned char>(bytes[i]));
  }
}

// Decodes 50221 or 50222: the katakana runs here, everything between them through `cd`. A run
// designated with ESC ( I leaves `cd` in its initial state (ASCII) for what follows.
bool decodeWithKatakana(iconv_t cd, UINT codePage, DWORD flags, std::string_view bytes,
                        std::u32string& decoded) {
  const bool readsShifts = katakanaForm(codePage) == KatakanaForm::Shifted;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t designation = bytes.find(kDesignateKatakana, start);
    const std::size_t shift = readsShifts ? bytes.find(kShiftOut, start) : std::string_view::npos;
    const std::size_t run = std::min(designation, shift);
    const std::size_t end = std::min(run, bytes.size());
    if (!decodeRuns(cd, codePage, flags, bytes.substr(start, end - start), decoded)) return false;
    if (run == std::string_view::npos) break;
    std::size_t i = run;
    if (run == designation) {
      i += kDesignateKatakana.size();
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      ++i;
    }
    decodeKatakanaRun(bytes, i, run == shift, decoded);
    start = i;
  }
  return true;
}

// Decodes `size` bytes of `codePage` into code points. False (with the last error set) when the
// page is unknown or, with MB_ERR_INVALID_CHARS, when a byte is undefined.
bool decodeCodePage(UINT codePage, DWORD flags, const char* input, std::size_t size,
                    std::u32string& decoded) {
  Iconv cd("WCHAR_T", iconvName(codePage));
  if (!cd.valid()) return fail(ERROR_INVALID_PARAMETER) != 0;
  std::string_view bytes(input, size);
  std::string rewritten;
  if (appliesDesignationsAtShiftOut(codePage)) {
    rewritten = withDesignationsInShiftedRuns(codePage, bytes);
    bytes = rewritten;
  }
  if (katakanaForm(codePage) != KatakanaForm::None) {
    if (!decodeWithKatakana(cd.get(), codePage, flags, bytes, decoded)) return false;
  } else if (!decodeRuns(cd.get(), codePage, flags, bytes, decoded)) {
    return false;
  }
  // Pages that combine marks with the letter before them (1255, 1258) hold the last letter back
  // until the input is declared complete.
  wchar_t chunk[256];
  char* out = reinterpret_cast<char*>(chunk);
  std::size_t outLeft = sizeof(chunk);
  ::iconv(cd.get(), nullptr, nullptr, &out, &outLeft);
  appendChunk(chunk, out, decoded);
  return true;
}

// Appends the sequence that returns `cd` to its initial shift state (shift-in, escape to ASCII),
// and returns the descriptor to that state, which forgets every designation too.
void closeShiftState(iconv_t cd, std::string& encoded) {
  char buffer[64];
  char* out = buffer;
  std::size_t outLeft = sizeof(buffer);
  ::iconv(cd, nullptr, nullptr, &out, &outLeft);
  encoded.append(buffer, static_cast<std::size_t>(out - buffer));
}

// glibc's ISO-2022-CN writers record a character sent with a single shift (ESC N, ESC O) as if its
// set were shifted in: a character of the shifted-in set that follows from ASCII comes out without
// its shift-out and reads back as two ASCII letters. Closing the state after such a character has
// the next one designate and shift afresh.
bool losesShiftAfterSingleShift(UINT codePage) { return codePage == 50227 || codePage == 50229; }

bool holdsSingleShift(std::string_view bytes) {
  return bytes.find("\x1BN") != std::string_view::npos ||
         bytes.find("\x1BO") != std::string_view::npos;
}

// Whether a page holds characters exactly: written alone and read back, an exact character gives
// itself. A converter also writes some characters the page does not hold as others that look
// like them (U+00A5 YEN SIGN as 0x5C, the backslash, in 932; U+00A0 as the control SUB on the
// EBCDIC DBCS pages): such a best fit reads back as another character.
class ExactMapping {
 public:
  explicit ExactMapping(UINT codePage)
      : m_codePage(codePage),
        m_encoder(iconvName(codePage), "WCHAR_T"),
        m_decoder("WCHAR_T", iconvName(codePage)) {}

  // The calling thread's test for `codePage`, kept for its next call: utf8ToSystem asks once per
  // character, and opening the two converters each time would cost more than the test.
  static ExactMapping& forThread(UINT codePage) {
    thread_local std::unique_ptr<ExactMapping> last;
    if (!last || last->m_codePage != codePage) last = std::make_unique<ExactMapping>(codePage);
    return *last;
  }

  bool holds(char32_t cp) {
    if (!m_encoder.valid() || !m_decoder.valid()) return false;
    ::iconv(m_encoder.get(), nullptr, nullptr, nullptr, nullptr);
    ::iconv(m_decoder.get(), nullptr, nullptr, nullptr, nullptr);
    auto character = static_cast<wchar_t>(cp);
    char* in = reinterpret_cast<char*>(&character);
    std::size_t inLeft = sizeof(character);
    char bytes[64];
    char* out = bytes;
    std::size_t outLeft = sizeof(bytes);
    if (::iconv(m_encoder.get(), &in, &inLeft, &out, &outLeft) != 0) return false;
    ::iconv(m_encoder.get(), nullptr, nullptr, &out, &outLeft);  // back to the initial state
    wchar_t read[8];
    in = bytes;
    inLeft = static_cast<std::size_t>(out - bytes);
    out = reinterpret_cast<char*>(read);
    outLeft = sizeof(read);
    if (::iconv(m_decoder.get(), &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1)) {
      return false;
    }
    ::iconv(m_decoder.get(), nullptr, nullptr, &out, &outLeft);  // a letter held back (1258)
    return out == reinterpret_cast<char*>(read + 1) && static_cast<char32_t>(read[0]) == cp;
  }

 private:
  UINT m_codePage;
  Iconv m_encoder;
  Iconv m_decoder;
};

// The page's own question mark, written through `cd` in its initial state, which it is left in:
// 0x6F on the EBCDIC pages, where the ASCII byte 0x3F is the control SUB. A writer that starts
// its text with an announcement (ISO-2022-KR) gives more than the mark: "?" then.
std::string questionMark(iconv_t cd) {
  wchar_t mark = L'?';
  char* in = reinterpret_cast<char*>(&mark);
  std::size_t inLeft = sizeof(mark);
  char buffer[16];
  char* out = buffer;
  std::size_t outLeft = sizeof(buffer);
  const std::size_t result = ::iconv(cd, &in, &inLeft, &out, &outLeft);
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (result != 0 || out != buffer + 1) return "?";
  return std::string(1, buffer[0]);
}

// Writes the half-width katakana of 50221 and 50222 (see katakanaForm) into the text that `cd`
// writes the rest of.
class KatakanaWriter {
 public:
  explicit KatakanaWriter(UINT codePage) : m_form(katakanaForm(codePage)) {}

  bool writes(char32_t cp) const {
    return m_form != KatakanaForm::None && cp >= kFirstKatakana && cp <= kLastKatakana;
  }

  void write(char32_t cp, std::string& encoded) {
    if (!m_inRun) {
      if (m_form == KatakanaForm::Designated) {
        encoded += kDesignateKatakana;
      } else {
        encoded += kShiftOut;
      }
      m_inRun = true;
    }
    encoded += static_cast<char>(kFirstKatakanaByte + (cp - kFirstKatakana));
  }

  // Ends a run: back to ASCII, which `cd` is then told it is in, or shifted back in.
  void endRun(iconv_t cd, std::string& encoded) {
    if (!m_inRun) return;
    if (m_form == KatakanaForm::Designated) {
      encoded += kDesignateAscii;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      encoded += kShiftIn;
    }
    m_inRun = false;
  }

 private:
  KatakanaForm m_form;
  bool m_inRun = false;
};

// Encodes each element of `input` in `codePage`; an element the page cannot hold becomes
// `defaultChar` (the page's question mark when null) and sets `usedDefault`. With
// WC_NO_BEST_FIT_CHARS in `flags`, so does an element the page holds only by a best fit. On
// stateful pages the default is written in the initial state, after the sequence that returns
// there.
bool encodeCodePage(UINT codePage, DWORD flags, const wchar_t* input, std::size_t size,
                    const char* defaultChar, std::string& encoded, bool& usedDefault) {
  Iconv cd(iconvName(codePage), "WCHAR_T");
  if (!cd.valid()) return fail(ERROR_INVALID_PARAMETER) != 0;
  const std::string fallback =
      defaultChar != nullptr ? std::string(1, *defaultChar) : questionMark(cd.get());
  ExactMapping* exact =
      (flags & WC_NO_BEST_FIT_CHARS) != 0 ? &ExactMapping::forThread(codePage) : nullptr;
  KatakanaWriter katakana(codePage);
  const auto writeDefault = [&] {
    closeShiftState(cd.get(), encoded);
    encoded += fallback;
    usedDefault = true;
  };
  char buffer[64];
  for (std::size_t i = 0; i < size; ++i) {
    const auto cp = static_cast<char32_t>(input[i]);
    if (katakana.writes(cp)) {
      katakana.write(cp, encoded);
      continue;
    }
    katakana.endRun(cd.get(), encoded);
    if (isHighSurrogate(cp) || isLowSurrogate(cp) || cp > 0x10FFFF) {
      writeDefault();
      continue;
    }
    if (isByteOfC1Control(codePage, cp)) {
      encoded += static_cast<char>(cp);  // the character set has no such byte; the table has
      continue;
    }
    if (exact != nullptr && !exact->holds(cp)) {
      writeDefault();
      continue;
    }
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(input + i));
    std::size_t inLeft = sizeof(wchar_t);
    char* out = buffer;
    std::size_t outLeft = sizeof(buffer);
    const std::size_t result = ::iconv(cd.get(), &in, &inLeft, &out, &outLeft);
    if (result == static_cast<std::size_t>(-1) || result > 0 || out == buffer) {
      // Refused, replaced by the converter itself, or skipped without a byte (glibc skips the
      // tag characters U+E0000-U+E007F on most pages): the page cannot hold the character.
      writeDefault();
      continue;
    }
    const std::string_view bytes(buffer, static_cast<std::size_t>(out - buffer));
    encoded += bytes;
    if (losesShiftAfterSingleShift(codePage) && holdsSingleShift(bytes)) {
      closeShiftState(cd.get(), encoded);
    }
  }
  katakana.endRun(cd.get(), encoded);
  closeShiftState(cd.get(), encoded);
  return true;
}

}  // namespace

namespace winapi {

namespace {

constexpr char32_t kByteEscape = 0xDC00;

bool isByteEscape(char32_t cp) { return cp >= kByteEscape + 0x80 && cp <= kByteEscape + 0xFF; }

}  // namespace

std::wstring pathToWide(std::string_view bytes) {
  std::wstring wide;
  wide.reserve(bytes.size());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    bool valid = true;
    const char32_t cp = decodeUtf8(data, bytes.size(), i, valid);
    if (valid) {
      wide += static_cast<wchar_t>(cp);
      continue;
    }
    for (std::size_t k = start; k < i; ++k) wide += static_cast<wchar_t>(kByteEscape + data[k]);
  }
  return wide;
}

std::string pathToNarrow(std::wstring_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    if (isByteEscape(cp)) {
      bytes += static_cast<char>(cp - kByteEscape);
      continue;
    }
    if (isHighSurrogate(cp) && i + 1 < text.size() &&
        isLowSurrogate(static_cast<char32_t>(text[i + 1]))) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (isHighSurrogate(cp) || isLowSurrogate(cp) || cp > 0x10FFFF) {
      cp = kReplacement;
    }
    appendUtf8(bytes, cp);
  }
  return bytes;
}

}  // namespace winapi

UINT GetACP() { return g_ansiCodePage.load(); }

namespace winapi::testing {

void setAnsiCodePage(UINT codePage) { g_ansiCodePage.store(codePage); }

}  // namespace winapi::testing

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* input, int inputLength,
                        wchar_t* output, int outputSize) {
  if (input == nullptr || inputLength == 0 || inputLength < -1 || outputSize < 0 ||
      (output == nullptr && outputSize != 0)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (codePage == CP_ACP) codePage = GetACP();
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0 || (flags != 0 && refusesFlags(codePage))) {
    return fail(ERROR_INVALID_FLAGS);
  }

  const std::size_t size =
      inputLength == -1 ? std::strlen(input) + 1 : static_cast<std::size_t>(inputLength);
  std::u32string decoded;
  decoded.reserve(size);
  if (codePage == CP_UTF8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(input);
    for (std::size_t i = 0; i < size;) {
      bool valid = true;
      const char32_t cp = decodeUtf8(bytes, size, i, valid);
      if (!valid && (flags & MB_ERR_INVALID_CHARS) != 0) {
        return fail(ERROR_NO_UNICODE_TRANSLATION);
      }
      decoded += cp;
    }
  } else if (!decodeCodePage(codePage, flags, input, size, decoded)) {
    return 0;
  }
  // Only escape and shift sequences of a stateful page: an empty text, which the count cannot
  // tell from a failure, so the last error says there was none.
  if (decoded.empty()) return fail(ERROR_SUCCESS);
  std::size_t units = 0;
  for (const char32_t cp : decoded) units += utf16Units(cp);
  if (units > static_cast<std::size_t>(INT32_MAX)) return fail(ERROR_INVALID_PARAMETER);
  if (outputSize == 0) return static_cast<int>(units);
  if (units > static_cast<std::size_t>(outputSize)) return fail(ERROR_INSUFFICIENT_BUFFER);
  for (std::size_t k = 0; k < decoded.size(); ++k) output[k] = static_cast<wchar_t>(decoded[k]);
  return static_cast<int>(decoded.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* input, int inputLength,
                        char* output, int outputSize, const char* defaultChar,
                        BOOL* usedDefaultChar) {
  if (input == nullptr || inputLength == 0 || inputLength < -1 || outputSize < 0 ||
      (output == nullptr && outputSize != 0)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (codePage == CP_ACP) codePage = GetACP();
  if (codePage != CP_UTF8) {
    if ((flags & ~WC_NO_BEST_FIT_CHARS) != 0 || (flags != 0 && refusesFlags(codePage))) {
      return fail(ERROR_INVALID_FLAGS);
    }
    if (codePage == kUtf7 && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
      return fail(ERROR_INVALID_PARAMETER);
    }
    const std::size_t size =
        inputLength == -1 ? std::wcslen(input) + 1 : static_cast<std::size_t>(inputLength);
    std::string encoded;
    bool usedDefault = false;
    if (!encodeCodePage(codePage, flags, input, size, defaultChar, encoded, usedDefault)) {
      return 0;
    }
    if (encoded.size() > static_cast<std::size_t>(INT32_MAX)) {
      return fail(ERROR_INVALID_PARAMETER);
    }
    if (outputSize != 0 && encoded.size() > static_cast<std::size_t>(outputSize)) {
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? 1 : 0;
    if (outputSize == 0) return static_cast<int>(encoded.size());
    std::memcpy(output, encoded.data(), encoded.size());
    return static_cast<int>(encoded.size());
  }
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return fail(ERROR_INVALID_FLAGS);
  if (defaultChar != nullptr || usedDefaultChar != nullptr) return fail(ERROR_INVALID_PARAMETER);

  const std::size_t size =
      inputLength == -1 ? std::wcslen(input) + 1 : static_cast<std::size_t>(inputLength);
  std::string encoded;
  encoded.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    char32_t cp = static_cast<char32_t>(input[i]);
    if (isHighSurrogate(cp) && i + 1 < size &&
        isLowSurrogate(static_cast<char32_t>(input[i + 1]))) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(input[i + 1]) - 0xDC00);
      ++i;
    } else if (isHighSurrogate(cp) || isLowSurrogate(cp) || cp > 0x10FFFF) {
      if ((flags & WC_ERR_INVALID_CHARS) != 0) return fail(ERROR_NO_UNICODE_TRANSLATION);
      cp = kReplacement;
    }
    appendUtf8(encoded, cp);
  }
  if (encoded.size() > static_cast<std::size_t>(INT32_MAX)) return fail(ERROR_INVALID_PARAMETER);
  if (outputSize == 0) return static_cast<int>(encoded.size());
  if (encoded.size() > static_cast<std::size_t>(outputSize)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(output, encoded.data(), encoded.size());
  return static_cast<int>(encoded.size());
}

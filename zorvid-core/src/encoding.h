// encoding.h: text encodings of searched and indexed files. Parses the user's encoding option
// into an EncodingMode (the command line and the server's search request), names the encodings
// of the WHATWG Encoding Standard by their labels, and decodes file bytes to UTF-8.
// Everything here is a pure function or an immutable value; all of it is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expected.h"

namespace zorvid_core {

// The encodings of the WHATWG Encoding Standard, in the Standard's order.
enum class Encoding : std::uint8_t {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};
inline constexpr std::size_t kEncodingCount = 40;

// The Standard's name of an encoding: "UTF-8", "windows-1252", "Shift_JIS", ...
std::string_view encoding_name(Encoding encoding);

// The Standard's "get an encoding": strips leading and trailing ASCII white space, then
// looks the label up ASCII case-insensitively in the full label table. Nothing for an
// unknown label.
std::optional<Encoding> encoding_for_label(std::string_view label);

// The parsed encoding option: auto (sniff a byte-order mark, else UTF-8), none (the raw
// bytes) or one named encoding. The default value is auto.
class EncodingMode {
 public:
  enum class Kind : std::uint8_t { Auto, None, Named };

  constexpr EncodingMode() = default;
  static constexpr EncodingMode automatic() { return EncodingMode(); }
  static constexpr EncodingMode none() { return EncodingMode(Kind::None, Encoding::Utf8); }
  static constexpr EncodingMode named(Encoding encoding) {
    return EncodingMode(Kind::Named, encoding);
  }

  constexpr Kind kind() const { return kind_; }
  // The named encoding; meaningful only when kind() is Named.
  constexpr Encoding encoding() const { return encoding_; }
  // "auto", "none" or the encoding's name: the form a search request carries.
  std::string_view name() const;

  friend constexpr bool operator==(const EncodingMode&, const EncodingMode&) = default;

 private:
  constexpr EncodingMode(Kind kind, Encoding encoding) : kind_(kind), encoding_(encoding) {}

  Kind kind_ = Kind::Auto;
  Encoding encoding_ = Encoding::Utf8;
};

// Parses the encoding option. The text is trimmed of Unicode white space; then "" and "auto"
// give auto and "none" gives none (case-sensitive), and anything else is looked up as a
// label. An unknown label fails with the message "unsupported encoding: {trimmed text}",
// which the caller reports as it is (the command line as "zorvid: <message>").
Expected<EncodingMode, std::string> parse_encoding(std::string_view text);

}  // namespace zorvid_core

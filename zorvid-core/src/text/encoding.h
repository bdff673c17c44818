// encoding.h: text encodings of searched and indexed files. Parses the user's encoding option
// into an EncodingMode (the command line and the server's search request), names the encodings
// of the WHATWG Encoding Standard by their labels, and turns file bytes into UTF-8 text:
// byte-order marks, transcoding of the Standard's encodings, and lossy repair of invalid UTF-8
// with a map from repaired-text offsets back to source offsets. Two readers: the index builder
// and the server's reindexing (decode_for_index) and the search (decode_owned_with_fixups).
// Byte strings are passed as std::string_view. Everything here is a pure function or a value;
// all of it is thread-safe. Decoding never fails: malformed input becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "text/encoding_list.h"

namespace zorvid_core {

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
// label. An unknown label fails with an InvalidInput error whose display() is "unsupported
// encoding: {trimmed text}", which the caller reports as it is (the command line as
// "zorvid: <message>").
Result<EncodingMode> parse_encoding(std::string_view text);

// Where UTF-8 validation stops.
struct Utf8Error {
  std::size_t valid_up_to;  // the input's valid prefix, in bytes
  // The bad sequence's length, 1 to 3 (the maximal ill-formed subsequence), or 0 when the
  // input ends inside a sequence that more bytes could still complete.
  std::size_t error_len;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Validates `bytes` as UTF-8: nothing when all of it is valid, else the first error.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !validate_utf8(bytes).has_value(); }

// Decodes the well-formed UTF-8 character at bytes[pos] into *out and returns its length; 0
// when the bytes there are not one (overlong forms, surrogates and values past U+10FFFF
// included) or pos is at the end.
std::size_t decode_utf8_char(std::string_view bytes, std::size_t pos, char32_t* out);

// As decode_utf8_char, but the three-byte forms of U+D800..U+DFFF are read as those values:
// not well-formed UTF-8, but the regular-expression parser takes them as the code points they
// spell.
std::size_t decode_utf8_char_allowing_surrogates(std::string_view bytes, std::size_t pos,
                                                 char32_t* out);

// The length of the sequence that the byte `lead` announces: 1 for ASCII, 2 for C0..DF, 3 for
// E0..EF, 4 for F0..F7, and 1 for a byte that announces none (80..BF, F8..FF). It says nothing
// about whether the bytes that follow complete a well-formed character.
constexpr std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return lead < 0xF8 ? 4 : 1;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// True for the bytes 80..BF, which only continue a sequence.
constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Appends the UTF-8 form of `cp` (at most U+10FFFF; a surrogate gets its three-byte form).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the maximal ill-formed subsequence at bytes[pos] (1 to 3 bytes, or what is
// left of a sequence the input ends inside): the bytes one U+FFFD replaces in a lossy repair.
// Meaningful only where decode_utf8_char gives 0 and pos is inside the input.
std::size_t utf8_ill_formed_length(std::string_view bytes, std::size_t pos);

// The text without leading and trailing Unicode White_Space characters (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000);
// bytes that are not well-formed UTF-8 are never white space.
std::string_view trim_unicode_space(std::string_view text);

// One replacement of a lossy repair: `text_offset` is where its U+FFFD starts in the
// repaired text; `shift` is the repaired-text offset minus the source offset for every
// position after it.
struct FixupPoint {
  std::size_t text_offset;
  std::size_t shift;
  friend bool operator==(const FixupPoint&, const FixupPoint&) = default;
};

// The offset map of one lossy repair, owned with the text it describes. Empty: text and
// source offsets are equal (also for transcoded text, which maps to itself).
struct LossyFixups {
  std::vector<FixupPoint> points;  // strictly ascending in text_offset

  bool empty() const { return points.empty(); }
  // The source offset of repaired-text `offset`. An offset at or inside a U+FFFD maps to
  // the start of the bad sequence it replaced. Source offsets count from the first byte
  // that reached the repair, so after a stripped UTF-8 byte-order mark.
  std::size_t to_source_offset(std::size_t offset) const;
};

// Decoded bytes: either a view of the caller's input (possibly shortened by a stripped
// byte-order mark; valid only as long as the input) or an owned UTF-8 buffer.
class DecodedBytes {
 public:
  static DecodedBytes borrowed(std::string_view view) { return DecodedBytes(view); }
  static DecodedBytes owned(std::string text) { return DecodedBytes(std::move(text)); }

  bool is_owned() const { return std::holds_alternative<std::string>(value_); }
  // The bytes either way.
  std::string_view view() const {
    return is_owned() ? std::string_view(std::get<std::string>(value_))
                      : std::get<std::string_view>(value_);
  }
  // The owned buffer, or a copy of the view.
  std::string into_string() && {
    return is_owned() ? std::move(std::get<std::string>(value_))
                      : std::string(std::get<std::string_view>(value_));
  }

 private:
  explicit DecodedBytes(std::string_view view) : value_(view) {}
  explicit DecodedBytes(std::string text) : value_(std::move(text)) {}

  std::variant<std::string_view, std::string> value_;
};

// A decoded text with its offset map.
struct DecodedText {
  std::string text;  // valid UTF-8
  LossyFixups fixups;
};

// Transcodes `bytes` to UTF-8 with the Standard's decoder for `encoding`, without any
// byte-order-mark handling; malformed input becomes U+FFFD as that decoder defines it. For
// UTF-8 this is lossy_utf8_into without fix-ups.
std::string transcode_to_utf8(std::string_view bytes, Encoding encoding);

// Applies `mode` to `bytes`. none: the input unchanged, mark included. Otherwise a leading
// byte-order mark (EF BB BF, FF FE, FE FF) is stripped and its encoding replaces the mode,
// a named one too. UTF-8 in force: a view of the rest, not validated. Any other encoding: a
// new owned UTF-8 buffer.
DecodedBytes decode_bytes(std::string_view bytes, EncodingMode mode);

// True exactly when decode_bytes would return the whole input unchanged: lets the search
// validate a large memory-mapped file in place instead of reading it.
bool borrows_whole_input(std::string_view bytes, EncodingMode mode);

// Repairs invalid UTF-8: each maximal ill-formed subsequence (1 to 3 bytes), and a
// truncated sequence at the very end, becomes one U+FFFD. When `fixups` is given the points
// of this repair are appended to it. Valid input is copied and records nothing.
std::string lossy_utf8_into(std::string_view bytes, LossyFixups* fixups);

// The bytes the index holds for a file: byte-order marks sniffed (UTF-16 transcoded, a
// UTF-8 mark dropped); valid UTF-8 as a view, never copied, zero bytes or not; invalid UTF-8
// with a zero byte in its first 8192 bytes as a view (binary content is indexed raw); other
// invalid UTF-8 repaired lossily.
DecodedBytes decode_for_index(std::string_view bytes);

// The searched text of `bytes` under `mode`: decode_bytes, then a borrowed result is
// repaired lossily with its fix-ups (copied even when valid); a transcoded one comes with
// no fix-ups.
DecodedText decode_with_fixups(std::string_view bytes, EncodingMode mode);

// As decode_with_fixups, but takes the file's buffer and reuses it as the text, without a
// copy, when the mode hands back the whole input and it is valid UTF-8.
DecodedText decode_owned_with_fixups(std::string buffer, EncodingMode mode);

}  // namespace zorvid_core

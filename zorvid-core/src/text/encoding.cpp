/*
 * Decodes the bytes of a file to UTF-8 text and keeps a way back from text offsets to source
 * offsets. decode_bytes picks the encoding from the mode and a byte order mark and either hands
 * the bytes on or transcodes them; the functions built on it then replace ill-formed UTF-8 with
 * U+FFFD. validate_utf8 decides whether there is anything to replace, with a table automaton for
 * speed and a byte-wise rescan that locates the error. Label lookup and single-character decoding
 * stand apart from that path. The functions share constant tables and no mutable state.
 */
#include "text/encoding.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "text/encoding_tables.h"

namespace zorvid_core {

namespace {

// Vertical tab is not in this set, unlike in unicode_space_len, so a label keeps one at its edge
// and then fails the lookup.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length in bytes of the UTF-8 encoded Unicode White_Space character that `s` starts with
// (from_end false) or ends with (from_end true), else 0.
std::size_t unicode_space_len(std::string_view s, bool from_end) {
  // Each entry begins with a lead byte, so a match at the end of well-formed text is one whole
  // character and not the tail of a longer one.
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  // Guards front() and back(), and ends the trimming loops once everything is gone.
  if (s.empty()) return 0;
  const char edge = from_end ? s.back() : s.front();
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  // An ASCII byte can be neither the first nor the last byte of a multi-byte character, so the
  // list need not be searched.
  if (static_cast<unsigned char>(edge) < 0x80) return 0;
  for (std::string_view ws : kMultiByte) {
    if (from_end ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
  }
  return 0;
}

constexpr std::size_t kBinaryProbeBytes = 8192;

struct ByteOrderMark {
  Encoding encoding;
  std::size_t length;
};

// The three marks differ in their first byte, so the order of the tests does not matter.
std::optional<ByteOrderMark> sniff_byte_order_mark(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) return {{Encoding::Utf8, 3}};
  if (bytes.starts_with("\xFF\xFE")) return {{Encoding::Utf16Le, 2}};
  if (bytes.starts_with("\xFE\xFF")) return {{Encoding::Utf16Be, 2}};
  return std::nullopt;
}

// Reads exactly 16 bytes, which the caller must have. A byte of 80 or more has its top bit set,
// and the OR keeps that bit whichever word it came from; memcpy allows any alignment.
bool all_ascii(const unsigned char* p) {
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return ((a | b) & 0x8080808080808080u) == 0;
}

// A UTF-8 validating automaton after the Unicode standard's table of well-formed byte
// sequences. A state is a bit offset into a byte's 64-bit row, whose 6-bit field there holds
// the next state, so one step is a load and a shift: kUtf8Dfa[byte] >> (state & 63).
constexpr unsigned kUtf8Accept = 0;
constexpr unsigned kUtf8Need1 = 6;   // one more byte 80..BF
constexpr unsigned kUtf8Need2 = 12;  // two more bytes 80..BF
// Takes A0..BF next: a lower second byte would encode a value that fits in two bytes.
constexpr unsigned kUtf8AfterE0 = 18;
// Takes 80..9F next: a higher second byte would encode a surrogate, D800..DFFF.
constexpr unsigned kUtf8AfterED = 24;
// Takes 90..BF next: a lower second byte would encode a value that fits in three bytes.
constexpr unsigned kUtf8AfterF0 = 30;
constexpr unsigned kUtf8AfterF1 = 36;  // F1..F3
// Takes 80..8F next: a higher second byte would pass 10FFFF.
constexpr unsigned kUtf8AfterF4 = 42;
// The highest state; its field ends at bit 54, so a row fits in 64 bits. No byte leads out of it,
// so an error can be noticed some bytes late.
constexpr unsigned kUtf8Reject = 48;
// Must stay equal to the two 16-byte all_ascii probes in validate_utf8, or its shortcut would skip
// bytes unread.
constexpr std::size_t kUtf8Chunk = 32;

// The transition rule from which the table is built. For E2 82 AC the states are Need2, Need1,
// Accept.
constexpr unsigned utf8_next(unsigned state, unsigned b) {
  const auto within = [b](unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  switch (state) {
    case kUtf8Accept:
      if (b < 0x80) return kUtf8Accept;
      if (within(0xC2, 0xDF)) return kUtf8Need1;
      if (b == 0xE0) return kUtf8AfterE0;
      if (b == 0xED) return kUtf8AfterED;
      // E0 and ED lie in or beside this range but have returned above with their narrower
      // second-byte rules; ED would otherwise let surrogates through.
      if (within(0xE1, 0xEF)) return kUtf8Need2;
      if (b == 0xF0) return kUtf8AfterF0;
      if (within(0xF1, 0xF3)) return kUtf8AfterF1;
      if (b == 0xF4) return kUtf8AfterF4;
      return kUtf8Reject;
    case kUtf8Need1:
      return within(0x80, 0xBF) ? kUtf8Accept : kUtf8Reject;
    case kUtf8Need2:
      return within(0x80, 0xBF) ? kUtf8Need1 : kUtf8Reject;
    case kUtf8AfterE0:
      return within(0xA0, 0xBF) ? kUtf8Need1 : kUtf8Reject;
    case kUtf8AfterED:
      return within(0x80, 0x9F) ? kUtf8Need1 : kUtf8Reject;
    case kUtf8AfterF0:
      return within(0x90, 0xBF) ? kUtf8Need2 : kUtf8Reject;
    case kUtf8AfterF1:
      return within(0x80, 0xBF) ? kUtf8Need2 : kUtf8Reject;
    case kUtf8AfterF4:
      return within(0x80, 0x8F) ? kUtf8Need2 : kUtf8Reject;
    default:
      return kUtf8Reject;
  }
}

constexpr std::array<std::uint64_t, 256> make_utf8_dfa() {
  std::array<std::uint64_t, 256> rows{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned state = kUtf8Accept; state <= kUtf8Reject; state += 6) {
      // States are multiples of 6, so the fields do not overlap. The row of E2 holds 12 (Need2) in
      // bits 0 to 5 and 48 (Reject) in the other eight fields.
      rows[b] |= std::uint64_t{utf8_next(state, b)} << state;
    }
  }
  return rows;
}
constexpr std::array<std::uint64_t, 256> kUtf8Dfa = make_utf8_dfa();

// Finds the first error byte by byte, with its length; `p` must start a sequence.
std::optional<Utf8Error> find_utf8_error(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      // Source text is mostly ASCII: skip it 16 bytes at a time.
      while (i + 16 <= n && all_ascii(p + i)) i += 16;
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    // The ranges of the Unicode standard's table of well-formed byte sequences: the second
    // byte's range depends on the lead byte, later bytes are 80 to BF.
    const unsigned lead = p[i];
    std::size_t trail = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      // 80..C1 and F5..FF cannot start a sequence, so the byte is an error by itself.
      return Utf8Error{i, 1};
    }
    // Length 0 means the input ends inside a sequence that was well-formed so far, which callers
    // must tell apart from a wrong byte.
    if (i + 1 >= n) return Utf8Error{i, 0};
    // The offending byte is left out of the length because it may start a sequence of its own: in
    // E2 41, the 41 is still read as a letter.
    if (p[i + 1] < lo || p[i + 1] > hi) return Utf8Error{i, 1};
    for (std::size_t k = 2; k <= trail; ++k) {
      if (i + k >= n) return Utf8Error{i, 0};
      // The k bytes before the wrong one form the error: E2 82 41 gives length 2.
      if ((p[i + k] & 0xC0) != 0x80) return Utf8Error{i, k};
    }
    i += trail + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = unicode_space_len(text, false)) text.remove_prefix(n);
  while (std::size_t n = unicode_space_len(text, true)) text.remove_suffix(n);
  return text;
}

// Gives 0 both for a well-formed sequence at `pos` and for a `pos` at or past the end.
std::size_t utf8_ill_formed_length(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return 0;
  // Any sequence fits in four bytes, so the window decides as the whole input would.
  const std::string_view window = bytes.substr(pos, 4);
  const std::optional<Utf8Error> error =
      find_utf8_error(reinterpret_cast<const unsigned char*>(window.data()), window.size());
  // An error later in the window belongs to a following character; the one at `pos` is fine.
  if (!error || error->valid_up_to != 0) return 0;
  // A cut-off sequence at the window's start runs to the end of the input, so the whole window is
  // ill-formed: E2 82 at the end gives 2.
  return error->error_len != 0 ? error->error_len : window.size();
}

// The table is indexed by the enum's value, so kNames must keep the order of Encoding.
std::string_view encoding_name(Encoding encoding) {
  return encoding_tables::kNames[static_cast<std::size_t>(encoding)];
}

std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  // The longest label has 19 bytes; anything longer cannot match.
  char lowered[32];
  // Must come before the transform, which writes label.size() bytes into the fixed buffer.
  if (label.empty() || label.size() > sizeof lowered) return std::nullopt;
  std::transform(label.begin(), label.end(), lowered, ascii_lower);
  const std::string_view key(lowered, label.size());
  const auto& table = encoding_tables::kLabels;
  // The binary search needs kLabels sorted by label in byte order, with lower-case labels, since
  // the key is lowered.
  const auto it = std::lower_bound(
      table.begin(), table.end(), key,
      [](const encoding_tables::LabelEntry& e, std::string_view k) { return e.label < k; });
  if (it == table.end() || it->label != key) return std::nullopt;
  return it->encoding;
}

std::string_view EncodingMode::name() const {
  switch (kind_) {
    case Kind::Auto:
      return "auto";
    case Kind::None:
      return "none";
    case Kind::Named:
      break;
  }
  return encoding_name(encoding_);
}

// Empty text means automatic. The words auto and none are matched in lower case as written, while
// encoding labels ignore ASCII case.
Result<EncodingMode> parse_encoding(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty() || trimmed == "auto") return EncodingMode::automatic();
  if (trimmed == "none") return EncodingMode::none();
  if (const std::optional<Encoding> encoding = encoding_for_label(trimmed)) {
    return EncodingMode::named(*encoding);
  }
  return unexpected(Error::invalid_input("unsupported encoding: " + std::string(trimmed)));
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // The automaton only tells valid from invalid; an error's position and length come from
  // rescanning byte by byte from the last chunk that started on a sequence boundary.
  const auto rescan = [&](std::size_t boundary) {
    std::optional<Utf8Error> error = find_utf8_error(p + boundary, n - boundary);
    if (error) error->valid_up_to += boundary;
    return error;
  };
  std::uint64_t state = kUtf8Accept;
  std::size_t boundary = 0;
  std::size_t i = 0;
  for (; i + kUtf8Chunk <= n; i += kUtf8Chunk) {
    // Only between sequences may an ASCII chunk be skipped; after a lead byte in the previous
    // chunk, its first byte is an error that the automaton has to see.
    if ((state & 63) == kUtf8Accept) {
      boundary = i;
      // Source text is mostly ASCII: such chunks need no automaton.
      if (all_ascii(p + i) && all_ascii(p + i + 16)) continue;
    }
    // The shift leaves the row's higher fields above the low six bits, hence the mask at each use
    // of the state.
    for (std::size_t k = 0; k < kUtf8Chunk; ++k) state = kUtf8Dfa[p[i + k]] >> (state & 63);
    if ((state & 63) == kUtf8Reject) return rescan(boundary);
  }
  if ((state & 63) == kUtf8Accept) boundary = i;
  for (; i < n; ++i) state = kUtf8Dfa[p[i]] >> (state & 63);
  // Anything but Accept is an error here: either a wrong byte in the tail or a sequence cut off by
  // the end of the input.
  if ((state & 63) != kUtf8Accept) return rescan(boundary);
  return std::nullopt;
}

// Maps an offset in the repaired text to one in the bytes that were repaired. For a, FF, b the
// text is five bytes with one point {1, 2}: offset 4 (the b) gives 4 - 2 = 2, and offset 2, inside
// the U+FFFD, gives 1.
std::size_t LossyFixups::to_source_offset(std::size_t offset) const {
  // Finds the last point strictly before `offset`. An offset exactly at a replacement so uses the
  // shift before it, which leads to the first bad byte.
  const auto after =
      std::lower_bound(points.begin(), points.end(), offset,
                       [](const FixupPoint& p, std::size_t o) { return p.text_offset < o; });
  if (after == points.begin()) return offset;
  const FixupPoint& p = *(after - 1);
  const std::size_t previous_shift = after - 1 == points.begin() ? 0 : (after - 2)->shift;
  // Inside the three bytes of a replacement there is no matching source byte, so the start of the
  // bad sequence stands for all of them.
  if (offset < p.text_offset + 3) return p.text_offset - previous_shift;
  return offset - p.shift;
}

std::string lossy_utf8_into(std::string_view bytes, LossyFixups* fixups) {
  const std::optional<Utf8Error> first_error = validate_utf8(bytes);
  if (!first_error) return std::string(bytes);

  // The first pass sizes the output exactly, so that both it and the fix-up list grow once.
  std::size_t size = 0;
  std::size_t errors = 0;
  std::optional<Utf8Error> error = first_error;
  for (std::string_view rest = bytes;;) {
    if (!error) {
      size += rest.size();
      break;
    }
    size += error->valid_up_to + 3;
    ++errors;
    // A cut-off sequence reaches the end of the input, so nothing follows it. The second pass must
    // stop at the same places for the size to be right.
    if (error->error_len == 0) break;
    rest.remove_prefix(error->valid_up_to + error->error_len);
    error = validate_utf8(rest);
  }
  if (fixups != nullptr) fixups->points.reserve(fixups->points.size() + errors);

  std::string out;
  out.reserve(size);
  std::size_t shift = 0;
  error = first_error;
  for (std::string_view rest = bytes;;) {
    if (!error) {
      out += rest;
      break;
    }
    out += rest.substr(0, error->valid_up_to);
    const std::size_t bad =
        error->error_len != 0 ? error->error_len : rest.size() - error->valid_up_to;
    // A bad run has one to three bytes and its replacement three, so the total shift never
    // shrinks. Adding before subtracting keeps the unsigned value from wrapping.
    shift = shift + 3 - bad;
    // Recorded before the replacement is appended, so text_offset is where U+FFFD starts.
    if (fixups != nullptr) fixups->points.push_back({out.size(), shift});
    out += "\xEF\xBF\xBD";
    if (error->error_len == 0) break;
    rest.remove_prefix(error->valid_up_to + bad);
    error = validate_utf8(rest);
  }
  return out;
}

DecodedBytes decode_bytes(std::string_view bytes, EncodingMode mode) {
  // Mode none comes before the mark is looked for, so a byte order mark stays in the text.
  if (mode.kind() == EncodingMode::Kind::None) return DecodedBytes::borrowed(bytes);
  std::optional<Encoding> encoding;
  if (mode.kind() == EncodingMode::Kind::Named) encoding = mode.encoding();
  // A mark overrides even a named encoding, and is cut off before decoding.
  if (const std::optional<ByteOrderMark> mark = sniff_byte_order_mark(bytes)) {
    bytes.remove_prefix(mark->length);
    encoding = mark->encoding;
  }
  if (!encoding || *encoding == Encoding::Utf8) return DecodedBytes::borrowed(bytes);
  return DecodedBytes::owned(transcode_to_utf8(bytes, *encoding));
}

// Must agree with decode_bytes: true exactly when that would hand on all the bytes, unstripped and
// untranscoded. decode_owned_with_fixups relies on it to keep its buffer.
bool borrows_whole_input(std::string_view bytes, EncodingMode mode) {
  switch (mode.kind()) {
    case EncodingMode::Kind::None:
      return true;
    case EncodingMode::Kind::Auto:
      return !sniff_byte_order_mark(bytes);
    case EncodingMode::Kind::Named:
      break;
  }
  return !sniff_byte_order_mark(bytes) && mode.encoding() == Encoding::Utf8;
}

DecodedBytes decode_for_index(std::string_view bytes) {
  DecodedBytes decoded = decode_bytes(bytes, EncodingMode::automatic());
  // Transcoded text is returned before the NUL probe, so UTF-16 input is not judged by the zero
  // bytes in its source.
  if (decoded.is_owned()) return decoded;
  const std::string_view view = decoded.view();
  if (is_valid_utf8(view)) return decoded;
  const std::size_t probe = std::min(view.size(), kBinaryProbeBytes);
  // Ill-formed bytes with a NUL near the start are returned unrepaired, so they remain invalid
  // UTF-8 for the caller; a NUL past the probe does not prevent the repair.
  if (std::memchr(view.data(), 0, probe) != nullptr) return decoded;
  return DecodedBytes::owned(lossy_utf8_into(view, nullptr));
}

// Fix-ups are filled for bytes handed on as they are, and count from after a stripped mark.
// Transcoded text gets none, so its offsets map to themselves.
DecodedText decode_with_fixups(std::string_view bytes, EncodingMode mode) {
  DecodedBytes decoded = decode_bytes(bytes, mode);
  DecodedText result;
  if (decoded.is_owned()) {
    result.text = std::move(decoded).into_string();
  } else {
    result.text = lossy_utf8_into(decoded.view(), &result.fixups);
  }
  return result;
}

DecodedText decode_owned_with_fixups(std::string buffer, EncodingMode mode) {
  if (!borrows_whole_input(buffer, mode)) return decode_with_fixups(buffer, mode);
  DecodedText result;
  if (is_valid_utf8(buffer)) {
    // Valid text takes over the buffer instead of copying it.
    result.text = std::move(buffer);
  } else {
    result.text = lossy_utf8_into(buffer, &result.fixups);
  }
  return result;
}

namespace {

// Returns the length of the character at `pos`, or 0 with `*out` untouched when there is none or
// it is ill-formed.
std::size_t decode_one(std::string_view bytes, std::size_t pos, char32_t* out,
                       bool allow_surrogates) {
  if (pos >= bytes.size()) return 0;
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  // Cannot wrap, since `pos` was checked to lie within the input.
  if (bytes.size() - pos < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(bytes[pos + k]);
    if ((b & 0xC0u) != 0x80u) return 0;
    // Each trailing byte adds six bits: E2 82 AC goes from 2 to 82 to 20AC in hex.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  // Lead bytes alone do not rule out overlong forms or values past the end: E0 80 80 decodes to 0,
  // below 800, and F4 90 80 80 to 110000.
  if (cp < min || cp > 0x10FFFF || (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

}  // namespace

std::size_t decode_utf8_char(std::string_view bytes, std::size_t pos, char32_t* out) {
  return decode_one(bytes, pos, out, false);
}

// Differs from decode_utf8_char for surrogates alone: ED A0 80 gives D800 and length 3 here, and 0
// there.
std::size_t decode_utf8_char_allowing_surrogates(std::string_view bytes, std::size_t pos,
                                                 char32_t* out) {
  return decode_one(bytes, pos, out, true);
}

}  // namespace zorvid_core

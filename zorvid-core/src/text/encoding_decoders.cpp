// The Standard's decoders, each turning a whole byte string into UTF-8 in one pass. The
// Standard describes a decoder as a byte handler that may "prepend" bytes back onto the
// stream after an error; here that is a step back of the loop's position, and where the
// prepended byte is ASCII (which every state it returns to emits unchanged) the byte is
// emitted directly. Each error emits one U+FFFD.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "text/encoding.h"
#include "text/encoding_tables.h"

namespace zorvid_core {

namespace tables = encoding_tables;

namespace {

// The three UTF-8 bytes of U+FFFD, spelled out so that an error is a plain append with no encoding
// step.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void put(std::string& out, char32_t cp) { append_utf8(out, cp); }

void put_error(std::string& out) { out += kReplacement; }

// The cast to an unsigned byte must come before any widening. Where char is signed, 0x81 would
// otherwise turn negative and then into a huge std::uint32_t that fails the range tests. The
// position is not checked, so i must be below in.size().
std::uint8_t byte_at(std::string_view in, std::size_t i) {
  return static_cast<std::uint8_t>(in[i]);
}

bool in_range(std::uint32_t b, std::uint32_t lo, std::uint32_t hi) { return b >= lo && b <= hi; }

// A code point of an index, 0 for none (also for a pointer outside the table).
template <typename T, std::size_t N>
char32_t index_code_point(const std::array<T, N>& table, std::uint32_t first_pointer,
                          std::uint32_t pointer) {
  // The lower bound is tested first because the subtraction is unsigned and would wrap for a
  // smaller pointer. Returning 0 for "none" is unambiguous for the callers, which emit ASCII,
  // U+0000 included, without a lookup.
  if (pointer < first_pointer || pointer - first_pointer >= N) return 0;
  return table[pointer - first_pointer];
}

// Bytes below 0x80 pass through as ASCII; the others select an entry by b - 0x80, so 0xE9 reads
// entry 105. An entry of 0 marks an unassigned byte and becomes an error. No state is carried from
// byte to byte.
std::string decode_single_byte(std::string_view in, const std::array<char16_t, 128>& index) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  for (char c : in) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (const char16_t cp = index[b - 0x80u]; cp != 0) {
      put(out, cp);
    } else {
      put_error(out);
    }
  }
  return out;
}

// The upper half moves into the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
// Each byte value has a code point, so this decoder has no error case.
std::string decode_x_user_defined(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  for (char c : in) {
    const auto b = static_cast<std::uint8_t>(c);
    put(out, b < 0x80 ? b : char32_t{0xF700} + b);
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool little_endian) {
  std::string out;
  // This is an upper bound: a unit gives at most three bytes, a surrogate pair gives four for two
  // units, and the extra 3 hold the one error possible after the loop.
  out.reserve(in.size() / 2 * 3 + 3);
  std::uint32_t lead_surrogate = 0;  // 0: none
  std::size_t i = 0;
  // Writing i + 1 < size instead of i < size - 1 keeps empty input from wrapping. With an odd
  // length the loop stops with i on the last byte, which the check after the loop relies on.
  for (; i + 1 < in.size(); i += 2) {
    const std::uint32_t b0 = byte_at(in, i);
    const std::uint32_t b1 = byte_at(in, i + 1);
    const std::uint32_t unit = little_endian ? (b1 << 8) | b0 : (b0 << 8) | b1;
    if (lead_surrogate != 0) {
      const std::uint32_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (in_range(unit, 0xDC00, 0xDFFF)) {
        // Each surrogate carries ten bits. For D83D DE00, 0x3D << 10 is 0xF400, adding 0x200 gives
        // 0xF600, and adding 0x10000 gives U+1F600.
        put(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The unit is taken afresh without a lead surrogate, as if its bytes were prepended.
      put_error(out);
    }
    // A unit that failed to complete a pair arrives here too and may itself open a new one: D800
    // D83D DE00 gives one U+FFFD and then U+1F600.
    if (in_range(unit, 0xD800, 0xDBFF)) {
      lead_surrogate = unit;
    } else if (in_range(unit, 0xDC00, 0xDFFF)) {
      put_error(out);
    } else {
      put(out, unit);
    }
  }
  // A lone trailing byte, a dangling lead surrogate, or both: one error at the end.
  if (i < in.size() || lead_surrogate != 0) put_error(out);
  return out;
}

char32_t gb18030_range_code_point(std::uint32_t pointer) {
  // Rejects the gap between the two mapped stretches and anything past the last pointer. Pointer
  // 189000 stands for U+10000, so 1237575 stands for U+10FFFF; a larger one would leave the range
  // append_utf8 accepts.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  // This pointer is a lone exception to the linear ranges, so it is answered before the search.
  if (pointer == 7457) return 0xE7C7;
  const auto& ranges = tables::kGb18030Ranges;
  // Finds the first range that starts after the pointer; the one before it contains the pointer.
  // This needs the ranges sorted by ascending pointer.
  const auto after =
      std::upper_bound(ranges.begin(), ranges.end(), pointer,
                       [](std::uint32_t p, const tables::RangeStart& r) { return p < r.pointer; });
  const tables::RangeStart& start = *(after - 1);  // the first range starts at pointer 0
  return start.code_point + (pointer - start.pointer);
}

// gb18030 and GBK share this decoder.
std::string decode_gb18030(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  // The bytes of an unfinished sequence, with 0 for "not read yet"; no accepted byte is 0. They
  // fill in order, so the loop tests third, then second, then first: an earlier one is still set
  // while a later one is.
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t third = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint32_t b = byte_at(in, i);
    if (third != 0) {
      if (!in_range(b, 0x30, 0x39)) {
        // second, third and this byte are taken afresh.
        first = second = third = 0;
        // The loop's ++i follows, so reading resumes at second and only first is lost. 81 30 81 41
        // gives U+FFFD, then "0", then the pair 81 41. Resuming past first guarantees progress.
        i -= 3;
        put_error(out);
        continue;
      }
      // A mixed-radix number whose digits count 10, 126 and 10 values below the first byte. For 90
      // 30 81 30 it is 15 * 10 * 126 * 10 = 189000, the start of the supplementary planes.
      const std::uint32_t pointer =
          (((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + b - 0x30;
      first = second = third = 0;
      if (const char32_t cp = gb18030_range_code_point(pointer); cp != 0) {
        put(out, cp);
      } else {
        put_error(out);
      }
      continue;
    }
    if (second != 0) {
      if (in_range(b, 0x81, 0xFE)) {
        third = b;
        continue;
      }
      // second and this byte are taken afresh.
      first = second = 0;
      // With the loop's ++i this resumes at second, which is a digit and comes out as itself: 81
      // 30 20 gives U+FFFD, "0" and a space.
      i -= 2;
      put_error(out);
      continue;
    }
    if (first != 0) {
      if (in_range(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      const std::uint32_t lead = first;
      first = 0;
      if (in_range(b, 0x40, 0x7E) || in_range(b, 0x80, 0xFE)) {
        // Trail bytes skip 0x7F, so the offset grows by one above it to keep the 190 positions
        // contiguous: 0x7E gives 62 and 0x80 gives 63.
        const std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
        const std::uint32_t pointer = (lead - 0x81) * 190 + (b - offset);
        if (const char32_t cp = index_code_point(tables::kGb18030, 0, pointer); cp != 0) {
          put(out, cp);
          continue;
        }
      }
      put_error(out);
      // An ASCII byte after a bad lead survives, so 81 0A still yields its line feed after the
      // U+FFFD. A byte of 0x80 or more is consumed together with the lead by the one error.
      if (b < 0x80) out.push_back(static_cast<char>(b));
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b == 0x80) {
      // A lone 0x80 is the euro sign and never opens a sequence.
      put(out, 0x20AC);
    } else if (b != 0xFF) {
      first = b;
    } else {
      put_error(out);
    }
  }
  // At the end nothing is taken afresh: a trailing 81 30 gives a single U+FFFD and no "0".
  if (first != 0 || second != 0 || third != 0) put_error(out);
  return out;
}

std::string decode_big5(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  std::uint32_t lead = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint32_t b = byte_at(in, i);
    if (lead != 0) {
      const std::uint32_t l = lead;
      lead = 0;
      if (in_range(b, 0x40, 0x7E) || in_range(b, 0xA1, 0xFE)) {
        // The trail bytes form two blocks, 63 values from 0x40 and 94 from 0xA1, 157 in all.
        // Offset 0x62 joins them: 0x7E gives 62 and 0xA1 gives 63.
        const std::uint32_t offset = b < 0x7F ? 0x40 : 0x62;
        const std::uint32_t pointer = (l - 0x81) * 157 + (b - offset);
        // Four pointers decode to a base letter and a combining mark.
        switch (pointer) {
          // Bytes 88 62 reach this case: 7 * 157 + 34 = 1133. A table lookup returns one code
          // point, so these pairs must be caught before it. The continue statements advance the
          // enclosing for loop.
          case 1133:
            out += "\xC3\x8A\xCC\x84";
            continue;  // U+00CA U+0304
          case 1135:
            out += "\xC3\x8A\xCC\x8C";
            continue;  // U+00CA U+030C
          case 1164:
            out += "\xC3\xAA\xCC\x84";
            continue;  // U+00EA U+0304
          case 1166:
            out += "\xC3\xAA\xCC\x8C";
            continue;  // U+00EA U+030C
          default:
            break;
        }
        const char32_t cp = index_code_point(tables::kBig5, tables::kBig5FirstPointer, pointer);
        if (cp != 0) {
          put(out, cp);
          continue;
        }
      }
      put_error(out);
      if (b < 0x80) out.push_back(static_cast<char>(b));
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (in_range(b, 0x81, 0xFE)) {
      lead = b;
    } else {
      put_error(out);
    }
  }
  if (lead != 0) put_error(out);
  return out;
}

std::string decode_euc_jp(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  std::uint32_t lead = 0;
  bool jis0212 = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint32_t b = byte_at(in, i);
    // Lead 0x8E selects half-width katakana: 8E B1 gives U+FF71. This test and the next must
    // precede the general lead branch, which turns leads 0x8E and 0x8F into errors.
    if (lead == 0x8E && in_range(b, 0xA1, 0xDF)) {
      lead = 0;
      put(out, 0xFF61 - 0xA1 + b);
      continue;
    }
    // A three-byte sequence: the second byte takes over as the lead, and the flag remembers which
    // table the final pair uses.
    if (lead == 0x8F && in_range(b, 0xA1, 0xFE)) {
      jis0212 = true;
      lead = b;
      continue;
    }
    if (lead != 0) {
      const std::uint32_t l = lead;
      lead = 0;
      char32_t cp = 0;
      // The lead can still be 0x8E or 0x8F here when an unsuitable byte followed it. Testing its
      // range turns that into an error and keeps l - 0xA1 from wrapping.
      if (in_range(l, 0xA1, 0xFE) && in_range(b, 0xA1, 0xFE)) {
        const std::uint32_t pointer = (l - 0xA1) * 94 + b - 0xA1;
        cp = jis0212 ? index_code_point(tables::kJis0212, tables::kJis0212FirstPointer, pointer)
                     : index_code_point(tables::kJis0208, 0, pointer);
      }
      // Cleared on success and failure alike; otherwise the next two-byte character would be
      // looked up in the wrong table.
      jis0212 = false;
      if (cp != 0) {
        put(out, cp);
        continue;
      }
      put_error(out);
      if (b < 0x80) out.push_back(static_cast<char>(b));
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b == 0x8E || b == 0x8F || in_range(b, 0xA1, 0xFE)) {
      lead = b;
    } else {
      put_error(out);
    }
  }
  if (lead != 0) put_error(out);
  return out;
}

std::string decode_iso_2022_jp(std::string_view in) {
  enum class State : std::uint8_t { Ascii, Roman, Katakana, LeadByte, TrailByte, EscStart, Esc };
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  State state = State::Ascii;
  // The state chosen by the last valid escape sequence, to which a broken escape returns.
  // output_flag is true only from a valid escape until something else is read.
  State output_state = State::Ascii;
  std::uint32_t lead = 0;
  bool output_flag = false;
  // i == in.size() is the end of the stream, which some states still act on.
  for (std::size_t i = 0; i <= in.size(); ++i) {
    const bool end = i == in.size();
    const std::uint32_t b = end ? 0 : byte_at(in, i);
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        // The end of input finishes the decoding only in these four states. The others first
        // report their unfinished sequence, then step back so that the end is met again here.
        if (end) return out;
        if (b == 0x1B) {
          state = State::EscStart;
          continue;
        }
        output_flag = false;
        // 0x0E and 0x0F, the shift controls, are errors in this encoding although they are ASCII.
        if (state == State::Ascii && b < 0x80 && b != 0x0E && b != 0x0F) {
          out.push_back(static_cast<char>(b));
        } else if (state == State::Roman && b < 0x80 && b != 0x0E && b != 0x0F) {
          if (b == 0x5C) {
            put(out, 0xA5);
          } else if (b == 0x7E) {
            put(out, 0x203E);
          } else {
            out.push_back(static_cast<char>(b));
          }
        } else if (state == State::Katakana && in_range(b, 0x21, 0x5F)) {
          put(out, 0xFF61 - 0x21 + b);
        } else if (state == State::LeadByte && in_range(b, 0x21, 0x7E)) {
          lead = b;
          state = State::TrailByte;
        } else {
          put_error(out);
        }
        continue;
      case State::TrailByte:
        if (!end && b == 0x1B) {
          state = State::EscStart;
          // The pending lead byte is lost with one error, but the escape that interrupted it still
          // takes effect.
          put_error(out);
          continue;
        }
        state = State::LeadByte;
        if (!end && in_range(b, 0x21, 0x7E)) {
          const std::uint32_t pointer = (lead - 0x21) * 94 + b - 0x21;
          if (const char32_t cp = index_code_point(tables::kJis0208, 0, pointer); cp != 0) {
            put(out, cp);
            continue;
          }
        }
        put_error(out);
        if (end) --i;  // the end is seen again, now in the lead byte state
        continue;
      case State::EscStart:
        if (!end && (b == 0x24 || b == 0x28)) {
          lead = b;
          state = State::Esc;
          continue;
        }
        --i;  // this byte, or the end, is taken afresh in the output state
        output_flag = false;
        state = output_state;
        put_error(out);
        continue;
      case State::Esc: {
        const std::uint32_t l = lead;
        lead = 0;
        std::optional<State> next;
        if (l == 0x28 && b == 0x42) next = State::Ascii;
        if (l == 0x28 && b == 0x4A) next = State::Roman;
        if (l == 0x28 && b == 0x49) next = State::Katakana;
        if (l == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
        if (!end && next) {
          // Both states change together, so a later broken escape falls back to this set. For 1B
          // 28 42 1B 24 42 the second escape finds the flag still set and adds a U+FFFD, yet the
          // switch happens.
          state = output_state = *next;
          const bool output = output_flag;
          output_flag = true;
          // Two escape sequences in a row with nothing between them are an error.
          if (output) put_error(out);
          continue;
        }
        // The escape's second byte and this byte (or the end) are taken afresh.
        i -= 2;
        // After the loop's ++i, reading resumes just behind the escape byte, which alone is lost:
        // in the ASCII state 1B 28 58 gives U+FFFD and then "(X".
        output_flag = false;
        state = output_state;
        put_error(out);
        continue;
      }
    }
  }
  return out;
}

std::string decode_shift_jis(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  std::uint32_t lead = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint32_t b = byte_at(in, i);
    if (lead != 0) {
      const std::uint32_t l = lead;
      lead = 0;
      if (in_range(b, 0x40, 0x7E) || in_range(b, 0x80, 0xFC)) {
        const std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
        // The lead bytes form two blocks, and the offsets make them contiguous: 0x9F gives 30 and
        // 0xE0 gives 31.
        const std::uint32_t lead_offset = l < 0xA0 ? 0x81 : 0xC1;
        const std::uint32_t pointer = (l - lead_offset) * 188 + b - offset;
        // These pointers are computed, not looked up, and fill a private use block. F0 40 gives 47
        // * 188 = 8836, hence U+E000; F9 FC gives 10715, hence U+E757.
        if (in_range(pointer, 8836, 10715)) {
          put(out, 0xE000 - 8836 + pointer);
          continue;
        }
        if (const char32_t cp = index_code_point(tables::kJis0208, 0, pointer); cp != 0) {
          put(out, cp);
          continue;
        }
      }
      put_error(out);
      if (b < 0x80) out.push_back(static_cast<char>(b));
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b == 0x80) {
      put(out, 0x80);
    } else if (in_range(b, 0xA1, 0xDF)) {
      put(out, 0xFF61 - 0xA1 + b);
    } else if (in_range(b, 0x81, 0x9F) || in_range(b, 0xE0, 0xFC)) {
      lead = b;
    } else {
      put_error(out);
    }
  }
  if (lead != 0) put_error(out);
  return out;
}

std::string decode_euc_kr(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  std::uint32_t lead = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint32_t b = byte_at(in, i);
    if (lead != 0) {
      const std::uint32_t l = lead;
      lead = 0;
      // The range is deliberately loose: trail values with no character are left to the lookup,
      // whose 0 leads to the error below.
      if (in_range(b, 0x41, 0xFE)) {
        const std::uint32_t pointer = (l - 0x81) * 190 + (b - 0x41);
        if (const char32_t cp = index_code_point(tables::kEucKr, 0, pointer); cp != 0) {
          put(out, cp);
          continue;
        }
      }
      put_error(out);
      if (b < 0x80) out.push_back(static_cast<char>(b));
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (in_range(b, 0x81, 0xFE)) {
      lead = b;
    } else {
      put_error(out);
    }
  }
  if (lead != 0) put_error(out);
  return out;
}

}  // namespace

std::string transcode_to_utf8(std::string_view bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8:
      return lossy_utf8_into(bytes, nullptr);
    case Encoding::Gbk:
    case Encoding::Gb18030:
      return decode_gb18030(bytes);
    case Encoding::Big5:
      return decode_big5(bytes);
    case Encoding::EucJp:
      return decode_euc_jp(bytes);
    case Encoding::Iso2022Jp:
      return decode_iso_2022_jp(bytes);
    case Encoding::ShiftJis:
      return decode_shift_jis(bytes);
    case Encoding::EucKr:
      return decode_euc_kr(bytes);
    case Encoding::Replacement:
      // Input of whatever length collapses to a single U+FFFD, and empty input stays empty.
      return bytes.empty() ? std::string() : std::string(kReplacement);
    case Encoding::Utf16Be:
      return decode_utf16(bytes, false);
    case Encoding::Utf16Le:
      return decode_utf16(bytes, true);
    case Encoding::XUserDefined:
      return decode_x_user_defined(bytes);
    default:
      break;
  }
  // What remains must be a single-byte encoding: their enumerators have to be consecutive and in
  // the order of kSingleByte. A multi-byte encoding added without its own case would land here and
  // select a wrong or nonexistent table, as the index is not checked.
  const auto single = static_cast<std::size_t>(encoding) - tables::kFirstSingleByte;
  return decode_single_byte(bytes, tables::kSingleByte[single]);
}

}  // namespace zorvid_core

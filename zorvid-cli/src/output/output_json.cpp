// The escaper scans for the next byte that needs attention (a quote, a backslash, a control
// character or a non-ASCII byte) and copies the plain run before it in one append; non-ASCII
// bytes are checked against the well-formed UTF-8 sequences and copied when valid. An invalid
// sequence is replaced by one U+FFFD per maximal subpart (its lead byte and the continuation
// bytes that still fit), the usual lossy decoding, so "\xE2\x82" is one replacement and
// "\xFF\xFE" two.
#include "output/output_json.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "text/encoding.h"

namespace zorvid::output {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// 0: copied as is; 1: escaped; 2: starts a multi-byte sequence or is invalid.
constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (std::size_t b = 0; b < 0x20; ++b) classes[b] = 1;
  classes['"'] = 1;
  classes['\\'] = 1;
  for (std::size_t b = 0x80; b < 0x100; ++b) classes[b] = 2;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kByteClass = make_byte_classes();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escaped, sizeof escaped);
}

}  // namespace

Stats& Stats::operator+=(const Stats& other) {
  searches += other.searches;
  searches_with_match += other.searches_with_match;
  bytes_searched += other.bytes_searched;
  bytes_printed += other.bytes_printed;
  matched_lines += other.matched_lines;
  matches += other.matches;
  return *this;
}

void append_json_string_body(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && kByteClass[static_cast<unsigned char>(bytes[run])] == 0) ++run;
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (kByteClass[c] == 1) {
      append_escape(out, c);
      ++i;
      continue;
    }
    char32_t ignored = 0;
    const std::size_t len = zorvid_core::decode_utf8_char(bytes, i, &ignored);
    if (len != 0) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      out += kReplacement;
      i += zorvid_core::utf8_ill_formed_length(bytes, i);
    }
  }
}

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  append_json_string_body(out, bytes);
  out += '"';
}

void append_uint(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_duration_json(std::string& out, std::uint64_t secs, std::uint32_t nanos) {
  // The same double a Duration's seconds-as-float gives, printed with exact rounding.
  const double seconds = static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
  char human[64];
  const int len = std::snprintf(human, sizeof human, "%.6f", seconds);
  out += "{\"human\":\"";
  out.append(human, static_cast<std::size_t>(len));
  out += "s\",\"nanos\":";
  append_uint(out, nanos);
  out += ",\"secs\":";
  append_uint(out, secs);
  out += '}';
}

std::string duration_json(std::uint64_t secs, std::uint32_t nanos) {
  std::string out;
  append_duration_json(out, secs, nanos);
  return out;
}

void append_stats_json(std::string& out, const Stats& stats, std::chrono::nanoseconds elapsed) {
  const std::uint64_t total = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  out += "{\"bytes_printed\":";
  append_uint(out, stats.bytes_printed);
  out += ",\"bytes_searched\":";
  append_uint(out, stats.bytes_searched);
  out += ",\"elapsed\":";
  append_duration_json(out, total / 1000000000u, static_cast<std::uint32_t>(total % 1000000000u));
  out += ",\"matched_lines\":";
  append_uint(out, stats.matched_lines);
  out += ",\"matches\":";
  append_uint(out, stats.matches);
  out += ",\"searches\":";
  append_uint(out, stats.searches);
  out += ",\"searches_with_match\":";
  append_uint(out, stats.searches_with_match);
  out += '}';
}

std::string stats_to_json(const Stats& stats, std::chrono::nanoseconds elapsed) {
  std::string out;
  append_stats_json(out, stats, elapsed);
  return out;
}

}  // namespace zorvid::output

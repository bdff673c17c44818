/*
 * Turns ICU set patterns into tables of code-point ranges and answers membership, complement and
 * class-text queries on them. Each table function fills its own static table on first use, and
 * is_word_char consults the word table only beyond ASCII. char_at and char_before decode the
 * character on either side of a text position, and char_before relies on char_at for the decoding.
 */
#include "matching/unicode_classes.h"

#include <unicode/uset.h>

#include <algorithm>
#include <cstdio>

#include "text/encoding.h"

namespace zorvid::matching {
namespace {

RangeTable from_icu_pattern(const char16_t* pattern) {
  RangeTable table;
  UErrorCode status = U_ZERO_ERROR;
  USet* set = uset_openPattern(pattern, -1, &status);
  if (U_FAILURE(status) || set == nullptr) return table;  // only a broken ICU data file
  const int32_t count = uset_getRangeCount(set);
  for (int32_t i = 0; i < count; ++i) {
    UChar32 lo = 0;
    UChar32 hi = 0;
    UErrorCode item_status = U_ZERO_ERROR;
    uset_getItem(set, i, &lo, &hi, nullptr, 0, &item_status);
    if (U_SUCCESS(item_status)) {
      // ICU yields ranges ascending and disjoint, the order that contains() and complement()
      // depend on.
      table.ranges.emplace_back(static_cast<char32_t>(lo), static_cast<char32_t>(hi));
    }
  }
  uset_close(set);
  return table;
}

void append_code_point(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

bool RangeTable::contains(char32_t cp) const {
  // Finds the first range starting above cp, so only the one before it can hold cp. With 30-39 and
  // 41-5A, 3A steps back to 30-39 and fails against 39.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t c, const auto& r) { return c < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return cp <= it->second;
}

RangeTable RangeTable::complement() const {
  RangeTable out;
  // The lowest code point not yet covered; a table ending at 10FFFF leaves it at 110000, so no
  // tail is added.
  char32_t next = 0;
  auto add = [&out](char32_t lo, char32_t hi) {
    // Surrogates are no scalar values; both engines refuse them in a class.
    if (lo <= 0xDFFF && hi >= 0xD800) {
      if (lo < 0xD800) out.ranges.emplace_back(lo, 0xD7FF);
      if (hi > 0xDFFF) out.ranges.emplace_back(0xE000, hi);
      return;
    }
    out.ranges.emplace_back(lo, hi);
  };
  for (const auto& [lo, hi] : ranges) {
    if (lo > next) add(next, lo - 1);
    next = hi + 1;
  }
  if (next <= 0x10FFFF) add(next, 0x10FFFF);
  return out;
}

std::string RangeTable::class_items() const {
  std::string out;
  // Only a size guess: two four-digit escapes and a dash take 17 characters, and longer ones let
  // the string grow.
  out.reserve(ranges.size() * 18);
  for (const auto& [lo, hi] : ranges) {
    append_code_point(out, lo);
    if (hi != lo) {
      out += '-';
      append_code_point(out, hi);
    }
  }
  return out;
}

const RangeTable& word_table() {
  static const RangeTable table =
      from_icu_pattern(u"[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
  return table;
}

const RangeTable& digit_table() {
  static const RangeTable table = from_icu_pattern(u"[:Nd:]");
  return table;
}

const RangeTable& space_table() {
  static const RangeTable table = from_icu_pattern(u"[:White_Space:]");
  return table;
}

bool is_word_char(char32_t cp, bool unicode) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  return unicode && word_table().contains(cp);
}

bool char_at(const char* data, std::size_t size, std::size_t pos, char32_t& cp) {
  if (pos >= size) return false;
  if (zorvid_core::decode_utf8_char(std::string_view(data, size), pos, &cp) == 0) cp = 0xFFFD;
  return true;
}

bool char_before(const char* data, std::size_t size, std::size_t pos, char32_t& cp) {
  if (pos == 0 || pos > size) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  std::size_t start = pos - 1;
  // Step back over at most three continuation bytes to the lead byte.
  while (start > 0 && pos - start < 4 && zorvid_core::is_utf8_continuation(s[start])) --start;
  char32_t value = 0;
  // Passing pos as the size keeps the decoder from reading beyond the position.
  if (!char_at(data, pos, start, value)) return false;
  cp = value;
  return true;
}

}  // namespace zorvid::matching

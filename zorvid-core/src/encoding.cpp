/*
 * Turns the text of an encoding option into an EncodingMode, and maps labels to encodings and
 * encodings to names. Parsing trims Unicode white space, settles the two keywords and hands
 * everything else to the label lookup. The lookup trims again by the narrower ASCII rule,
 * lower-cases into a stack buffer and binary-searches the sorted label table. No state is kept
 * between calls.
 */
#include "encoding.h"

#include <algorithm>
#include <cstddef>

#include "encoding_tables.h"

namespace zorvid_core {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length in bytes of the UTF-8 encoded Unicode White_Space character that `s` starts with
// (from_end false) or ends with (from_end true), else 0.
std::size_t unicode_space_len(std::string_view s, bool from_end) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  // Ends both trimming loops once a text of nothing but white space is used up.
  if (s.empty()) return 0;
  const char edge = from_end ? s.back() : s.front();
  // The range also takes in vertical tab, which is_ascii_space leaves out, so parse_encoding trims
  // it while a direct call of encoding_for_label does not.
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  for (std::string_view ws : kMultiByte) {
    if (from_end ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = unicode_space_len(s, false)) s.remove_prefix(n);
  while (std::size_t n = unicode_space_len(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string_view encoding_name(Encoding encoding) {
  // The value indexes the table without a range check, so it must be one of the enumerators.
  return encoding_tables::kNames[static_cast<std::size_t>(encoding)];
}

std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  // The longest label has 19 bytes; anything longer cannot match.
  char lowered[32];
  // Keeps the transform below inside the buffer. The size is taken after trimming, so padding
  // around a label does not count.
  if (label.empty() || label.size() > sizeof lowered) return std::nullopt;
  std::transform(label.begin(), label.end(), lowered, ascii_lower);
  const std::string_view key(lowered, label.size());
  const auto& table = encoding_tables::kLabels;
  const auto it = std::lower_bound(
      table.begin(), table.end(), key,
      [](const encoding_tables::LabelEntry& e, std::string_view k) { return e.label < k; });
  // A miss still yields the next greater entry, as when "utf-" lands on a longer label, so the
  // label must be compared in full.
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

Expected<EncodingMode, std::string> parse_encoding(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty() || trimmed == "auto") return EncodingMode::automatic();
  if (trimmed == "none") return EncodingMode::none();
  if (const std::optional<Encoding> encoding = encoding_for_label(trimmed)) {
    return EncodingMode::named(*encoding);
  }
  return unexpected("unsupported encoding: " + std::string(trimmed));
}

}  // namespace zorvid_core
